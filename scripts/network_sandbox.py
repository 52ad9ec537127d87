"""Whether this process runs inside the private network that scripts/sandbox.sh
makes, for the Python test runners that must not reach beyond the machine."""
import os
import re
import shutil
import subprocess


# Loopback, and the veth pair for link-local addresses whose two ends both
# stay in the namespace.
SANDBOX_LINKS = {"lo", "ll0", "ll1"}


def in_sandbox():
    """Only the sandbox's links, and lo carries 127.0.0.2: the namespace
    scripts/sandbox.sh makes."""
    try:
        links = set(os.listdir("/sys/class/net"))
        if "lo" not in links or not links <= SANDBOX_LINKS:
            return False
        ip = shutil.which("ip")
        if ip is None:
            return False
        shown = subprocess.run([ip, "-o", "-4", "addr", "show", "dev", "lo"],
                               capture_output=True, text=True, timeout=5).stdout
        return re.search(r"\binet 127\.0\.0\.2/", shown) is not None
    except (OSError, subprocess.SubprocessError):
        return False
