#!/usr/bin/env bash
# Installs the system programs the tests use (git for repository imports, a Redis server as the
# task queue's broker) when they are missing. Debian's packages; needs root, as CI has.
set -euo pipefail
missing=()
command -v git >/dev/null 2>&1 || missing+=(git)
command -v redis-server >/dev/null 2>&1 || missing+=(redis-server)
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing system packages with apt-get: ${missing[*]} (usually under a minute)..."
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
