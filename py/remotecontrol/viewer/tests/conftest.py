import sys
from pathlib import Path

# The helpers of the data-transfer tests (processes, broker) and of the VyxRemoteLib tests (clients).
HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[2] / "datatransfer" / "tests"))
sys.path.insert(0, str(HERE.parents[1] / "tests"))
