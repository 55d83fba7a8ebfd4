"""What every stand-in peer shares: it leaves as soon as the test that started it is gone, so a test that
dies never leaves a server behind."""
import os
import threading
import time


def watch_parent(until=None):
    """Starts a thread that ends this process once its parent changes; it stops watching when `until` (an
    Event) is set."""
    parent = os.getppid()

    def watch():
        while until is None or not until.is_set():
            time.sleep(0.2)
            if os.getppid() != parent:
                os._exit(0)

    threading.Thread(target=watch, daemon=True).start()
