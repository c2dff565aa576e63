"""The programs' lines in the one format the system logs in: `time - LEVEL - logger:line - message`.

Only the broker prints its own format; the others log in this one already.
"""
import datetime
import re

LOG_TIME_FORMAT = "%Y-%m-%d %H:%M:%S"

# Redis's own log line, e.g. "4242:M 17 Dec 2026 12:25:56.056 * Ready to accept connections".
REDIS_LINE = re.compile(r"(\d+):[XCSM] (\d\d? \w{3} \d{4} \d\d:\d\d:\d\d)\.(\d{3}) ([.*#-]) (.*)")
REDIS_LEVELS = {".": "DEBUG", "-": "DEBUG", "*": "INFO", "#": "WARNING"}
# What its signal handler says, with the time in seconds: "4242:signal-handler (1797510588) Received SIGTERM ..."
REDIS_SIGNAL_LINE = re.compile(r"\d+:signal-handler \((\d+)\) (.*)")
# Redis writes its start-up and shut-down notes at its warning level ("#"), beside what really
# is one. These ask nothing of the user: information. Any other "#" line stays a warning.
REDIS_NOTES = re.compile(r"oO0OoO0OoO0Oo Redis is starting|Redis version=|Configuration loaded|Server initialized"
                         r"|User requested shutdown|Redis is now ready to exit|Received SIG(TERM|INT)"
                         r"|Saving the final RDB snapshot|Removing the pid file")


def redis_line(line):
    """A line of the broker in the format the other programs log in; other lines as they are."""
    match = REDIS_SIGNAL_LINE.fullmatch(line)
    if match:
        moment = datetime.datetime.fromtimestamp(int(match.group(1)))
        return f"{moment.strftime(LOG_TIME_FORMAT)},000 - {_redis_level('#', match.group(2))} - redis:0 - {match.group(2)}"
    match = REDIS_LINE.fullmatch(line)
    if not match:
        return line
    _, moment, millis, level, message = match.groups()
    try:
        moment = datetime.datetime.strptime(moment, "%d %b %Y %H:%M:%S")
    except ValueError:
        return line
    # Redis names no source line: 0, as Python's logging does for a record of unknown origin.
    return f"{moment.strftime(LOG_TIME_FORMAT)},{millis} - {_redis_level(level, message)} - redis:0 - {message}"


def _redis_level(level, message):
    if level == "#" and REDIS_NOTES.match(message):
        return "INFO"
    return REDIS_LEVELS[level]


# TensorFlow's native notes about the GPU it looks for and the CUDA plug-ins it registers: they
# ask nothing of a user without a GPU, and some are written before TensorFlow's own logging
# starts, where TF_CPP_MIN_LOG_LEVEL does not reach. Left out unless the user set that variable.
TF_NATIVE_NOTES = re.compile(
    r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d+: |[IWE]\d{4} [\d:.]+ +\d+ )"
    r"[IWE]?\s*\S*(cuda_\w+|cudart_stub|cpu_feature_guard)\.cc:\d+\] .*"
    # The note that a dataset's iterator reached its end, at every preprocessing.
    r"|\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d+: I \S*/local_rendezvous\.cc:\d+\] Local rendezvous is aborting "
    r"with status: OUT_OF_RANGE: End of sequence"
    r"|WARNING: All log messages before absl::InitializeLog\(\) is called are written to STDERR"
    r"|To enable the following instructions: .* rebuild TensorFlow with the appropriate compiler flags\.")


def kernel_line(line):
    """A line of the kernel, or None for one of TensorFlow's native notes."""
    return None if TF_NATIVE_NOTES.fullmatch(line) else line


LINE_ADAPTERS = {"redis": redis_line, "kernel": kernel_line}


def adapter(program, environ=None):
    """The function that puts a line of `program` into the system's format (identity for most);
    it answers None for a line left out. TensorFlow's native notes are kept when the user set
    TF_CPP_MIN_LOG_LEVEL."""
    if program == "kernel" and (environ or {}).get("TF_CPP_MIN_LOG_LEVEL", "").strip():
        return lambda line: line
    return LINE_ADAPTERS.get(program, lambda line: line)
