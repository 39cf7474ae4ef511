"""What the install tests of the Python modules share: the build installed into a temporary prefix, and a
script run by an interpreter that sees only that prefix's site folder (so the modules must find the
installed libraries by themselves)."""
import os
import subprocess
import sys
import sysconfig
from pathlib import Path


def install_build(prefix):
    """Installs the build tree into `prefix`; returns the site folder of the Python modules there."""
    result = subprocess.run([os.environ["VYX_TEST_CMAKE"], "--install", os.environ["VYX_TEST_BINARY_DIR"],
                             "--prefix", str(prefix)], capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    return Path(prefix) / os.environ["VYX_TEST_PYTHON_INSTALL_DIR"]


def run_installed(site, script, cwd):
    """Runs `script` with only `site` on the module path and no library path of the build (offscreen Qt);
    returns its output lines after checking that it succeeded."""
    env = {key: value for key, value in os.environ.items() if key not in ("PYTHONPATH", "LD_LIBRARY_PATH")}
    env.update(PYTHONPATH=str(site), QT_QPA_PLATFORM="offscreen")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, env=env,
                         cwd=cwd)
    assert out.returncode == 0, out.stderr
    return out.stdout.split("\n")


def run_with_installed_module(tmp_path, module, script):
    """Installs the build below `tmp_path`, checks that the extension module `module` is installed and that
    it imports from there, then runs `script` (from `tmp_path`, after that import); returns the lines
    printed after the module's path (the script's and any native log lines)."""
    site = install_build(tmp_path / "prefix")
    installed = site / (module + sysconfig.get_config_var("EXT_SUFFIX"))
    assert installed.is_file()
    lines = run_installed(site, f"import {module}\nprint({module}.__file__, flush=True)\n{script}", cwd=tmp_path)
    assert Path(lines[0]) == installed, lines
    return lines[1:]
