import sys
from pathlib import Path

# The helpers of the data-transfer tests (processes, broker) and of the VyxRemoteLib tests (clients).
PY = Path(__file__).resolve().parents[2] / "py"
sys.path.insert(0, str(PY / "datatransfer" / "tests"))
sys.path.insert(0, str(PY / "remotecontrol" / "tests"))
