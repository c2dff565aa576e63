"""The native folder chooser of the machine the backend runs on (local installations)."""
import os

from tamsel.files.utils.procs import run_on_main_thread


def _ask_directory(initial_dir, title):
    # Tk insists on a process's main thread, which is why this runs through run_on_main_thread.
    import tkinter
    from tkinter import filedialog

    root = tkinter.Tk()
    try:
        root.withdraw()
        root.attributes("-topmost", True)
        options = {"initialdir": os.path.expanduser(initial_dir or "~"), "mustexist": True}
        if title:
            options["title"] = title
        chosen = filedialog.askdirectory(parent=root, **options)
    finally:
        root.destroy()
    # Closing the chooser without a choice gives "" (or an empty tuple): no path.
    return chosen or None


def open_directory_dialog(initial_dir="~", title=None):
    """Shows a folder chooser at `initial_dir`; the chosen folder, or None when none was chosen."""
    return run_on_main_thread(_ask_directory, initial_dir, title)
