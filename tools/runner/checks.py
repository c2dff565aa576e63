"""What is checked before anything of a start is written: that every program's executable is
there, and that every setting every program will read has a value it can take.

The programs keep their own checks for when they run alone; here the same readers run, under
the same policy (`kshared.env`), in a child process with the very environment the programs
will get, so that a wrong value is one line before anything starts, not one program's exit
among the lines of the others.

    python -m tools.runner.checks PROGRAM...   reads the settings of these programs (by their
                                               Procfile names); a bad one: its line, status 2
"""
import importlib
import os
import shlex
import shutil
import subprocess
import sys

from tools.runner.prepare import ROOT, SetupError

# What each program of the Procfile reads from its environment: modules that read their settings
# when imported, or functions (module:function) that read them when called.
SETTINGS = {
    "backend": ("tamsel.settings", "tamsel.gunicorn_conf"),
    "worker": ("tamsel.settings",),
    "kernel": ("kestrova.local_kernel:read_settings",),
    "frontend": ("static_file_server.settings",),
    "launcher": ("static_file_server.launcher:read_settings",),
}
SETTINGS_SECONDS = 60

# How to get an executable that is missing, when it is not one of the virtual environment's.
INSTALL = {
    "redis-server": "install it with `sudo apt-get install redis-server` (Debian, Ubuntu; "
                    "`brew install redis` on macOS), or put it on PATH",
}
VENV_HINT = ("it comes with the pinned dependencies: `rm -f .venv/.deps` and the next `make run` "
             "installs them again")
# Words of a shell command that are not programs to look for.
SHELL_WORDS = frozenset({
    "exec", "command", "builtin", "trap", "true", "false", "exit", "kill", "cd", "export", "set", "unset",
    "echo", "printf", "test", "[", "wait", "read", ":", ".", "source", "eval", "if", "then", "else", "elif",
    "fi", "for", "while", "until", "do", "done", "case", "esac", "in", "{", "}", "!", "time", "ulimit", "umask",
})
SEPARATORS = frozenset({";", "&&", "||", "|", "&", "(", ")", ";;", "\n"})


def command_programs(command):
    """The programs a Procfile line runs: the first word of each of its simple commands, past
    variable assignments and `exec`; words the shell fills in itself ($...) are left out."""
    lexer = shlex.shlex(command, posix=True, punctuation_chars=True)
    lexer.whitespace_split = True
    found, first = [], True
    for word in lexer:
        if word in SEPARATORS or (word and set(word) <= set(";&|()")):
            first = True
            continue
        if not first:
            continue
        if "=" in word and not word.startswith("=") and word.split("=", 1)[0].isidentifier():
            continue  # an assignment before the command
        if word in ("exec", "command", "nohup"):
            continue
        first = False
        if word not in SHELL_WORDS and "$" not in word and "`" not in word:
            found.append(word)
    return found


def _installed(word, path, cwd):
    if "/" in word:
        where = os.path.join(cwd, word)
        return os.path.isfile(where) and os.access(where, os.X_OK)
    return shutil.which(word, path=path) is not None


def check_executables(programs, env, cwd=ROOT):
    """Raises SetupError naming the first executable that a program needs and PATH lacks."""
    venv_bin = os.path.dirname(sys.executable)
    for name, command in programs.items():
        for word in command_programs(command):
            if _installed(word, env.get("PATH", os.defpath), cwd):
                continue
            hint = INSTALL.get(word)
            if hint is None:
                hint = VENV_HINT if os.path.isdir(venv_bin) and "/" not in word and word != "sh" else \
                    "install it, or put it on PATH"
            raise SetupError(f"{word} is not installed, and the {name} needs it: {hint}")


def check_settings(programs, env, cwd=ROOT):
    """Raises SetupError with the one line of the first setting a program cannot take."""
    names = [name for name in programs if name in SETTINGS]
    if not names:
        return
    try:
        done = subprocess.run([sys.executable, "-m", "tools.runner.checks", *names], cwd=cwd, env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=SETTINGS_SECONDS)
    except subprocess.TimeoutExpired:
        raise SetupError(f"the programs' settings could not be read within {SETTINGS_SECONDS} s") from None
    if done.returncode == 0:
        return
    said = [line for line in done.stdout.decode("utf-8", "replace").splitlines() if line.strip()]
    if done.returncode == 2 and len(said) == 1:
        raise SetupError(said[0])
    # Not a setting's error (a module that does not load): what it said, all of it.
    raise SetupError("the programs' settings could not be read:\n" + "\n".join(said))


def read_settings(names):
    """In the child: reads the settings of each program named; answers the exit status."""
    from kshared.env import SettingError

    try:
        for name in names:
            for reader in SETTINGS[name]:
                module, _, function = reader.partition(":")
                loaded = importlib.import_module(module)
                if function:
                    getattr(loaded, function)()
    except SettingError as error:
        print(error, flush=True)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(read_settings(sys.argv[1:]))
