import sys
from pathlib import Path

# The process helpers of the data-transfer tests (child processes, free ports, a real broker).
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "datatransfer" / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
