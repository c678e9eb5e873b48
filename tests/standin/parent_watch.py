"""Ends a stand-in when the process that started it is gone.

A test binary that crashes leaves its stand-ins behind otherwise: they keep serving,
and they keep the test runner's output pipes open, so the runner waits for them until
its own time-out. Each stand-in calls exit_with_parent() at its start.
"""

import os
import threading
import time


def exit_with_parent(poll_seconds=0.2):
    """Watches, on a thread of its own, for this process being handed to another parent
    (what the system does when the parent ends) and then ends the process at once."""
    parent = os.getppid()
    if parent <= 1:
        return  # started detached: there is no parent to outlive

    def watch():
        while os.getppid() == parent:
            time.sleep(poll_seconds)
        os._exit(0)

    threading.Thread(target=watch, name="parent-watch", daemon=True).start()
