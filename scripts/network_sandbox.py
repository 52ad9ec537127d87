"""Whether this process runs inside the private network that scripts/sandbox.sh
makes, for the Python test runners that must not reach beyond the machine."""
import os
import re
import shutil
import subprocess


def in_sandbox():
    """Only lo, and lo carries 127.0.0.2: the namespace scripts/sandbox.sh makes."""
    try:
        if os.listdir("/sys/class/net") != ["lo"]:
            return False
        ip = shutil.which("ip")
        if ip is None:
            return False
        shown = subprocess.run([ip, "-o", "-4", "addr", "show", "dev", "lo"],
                               capture_output=True, text=True, timeout=5).stdout
        return re.search(r"\binet 127\.0\.0\.2/", shown) is not None
    except (OSError, subprocess.SubprocessError):
        return False
