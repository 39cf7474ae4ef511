#!/usr/bin/env python3
"""Installs the build into a temporary prefix, moves the prefix, builds the project of project/ against it
(with find_package and, without CMake, with pkg-config) and runs it through the installed broker with the
installed configuration: every sample must arrive with exact bytes, and the program that uses the other
libraries (metadata codec, remote control, logging, command line) must work, however it was built. Also checks that nothing installed
refers to the build or source tree, the library versions, and that private headers stay private.

    install_test.py --build-dir BUILD --source-dir SOURCE
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
# Ports and port ranges of this test process alone, among all test processes of the machine.
sys.path.insert(0, str(HERE.parent / "ports"))
from freeports import free_port, free_ports  # noqa: E402
SAMPLES = 20
VERSION = "0.1"

# Libraries a user links, and the interface mappings the middleware loads by file name.
LIBRARIES = ["vyx-transfer", "vyx-logging", "vyx-commandline", "vyx-encoderdecoder", "vyx-remotecontrol",
             "vyxMemoryAccessorLib", "vyxBrokerLib", "qor", "qor-wsn", "vyx-metadata", "qor-python"]
PLUGINS = ["qor-wsn", "qor-wsn-vyxdatatransfericd", "qor-wsn-vyxremotecontrolicd"]
PUBLIC_HEADERS = ["vyx/VyxDataPublisher.h", "vyx/VyxDataSubscriber.h", "vyx/VyxStatistics.h", "vyx/DataSample.h",
                  "vyx/VyxLogger.h", "vyx/VyxEncDecImage2D.h", "vyx/VyxMetaData.pb.h", "vyx/VyxRemoteControl.h",
                  "zan/qor/JexFactory.h", "zan/vyx/datatransfer/DataBrokerRegistration.h",
                  "zan/qor/bindings/PyHeld.h", "zan/qor/bindings/rr/ClientRrEntityBaseDelegate.h", "vyx/py/PySlot.h"]
PRIVATE_HEADERS = ["TransferIni.h", "ClientThreads.h", "VyxMemoryAccessor.h", "VyxConnectionManager.h",
                   "VyxDataBroker.h", "LocalTime.h"]
# The compiler cache of the build environment, when there is one: a second run builds in seconds.
CCACHE = shutil.which("ccache")
CONFIG_FILES = ["databroker.ini", "datatransferlib.ini", "log4cplus_vyxbroker.properties"]


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def run(command, env, cwd=None, timeout=240):
    result = subprocess.run(command, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, timeout=timeout)
    check(result.returncode == 0, f"{' '.join(map(str, command))} failed ({result.returncode}):\n{result.stdout}")
    return result.stdout


def broker_config(installed, folder):
    """The installed configuration with a notification port range of this test alone: the shipped range is
    the same for every broker that runs with it (another checkout's test, a developer's broker)."""
    folder.mkdir()
    for name in ("databroker.ini", "datatransferlib.ini"):
        shutil.copy(installed / name, folder / name)
    first = free_ports(41)
    text = (folder / "databroker.ini").read_text()
    for key, port in (("min_port", first), ("max_port", first + 40)):
        text, found = re.subn(rf"^{key}\s*=.*$", f"{key} = {port}", text, flags=re.M)
        check(found == 1, f"no {key} in the installed databroker.ini:\n{text}")
    (folder / "databroker.ini").write_text(text)
    return folder


def elf_dynamic(path):
    """(tag, value) pairs of the dynamic section of an ELF file."""
    out = subprocess.run(["readelf", "-d", "-W", str(path)], stdout=subprocess.PIPE, text=True, check=True).stdout
    return re.findall(r"\((\w+)\)\s+[^\[]*\[([^\]]*)\]", out)


def check_no_tree_paths(prefix, trees):
    """No RPATH that leaves the prefix, and no text that names the build or source tree."""
    # A tree's path only counts where a path starts, not inside e.g. "logginglib/src/".
    pattern = re.compile("|".join(r"(?<![\w./-])" + re.escape(str(t).rstrip("/")) + r"(?![\w.-])" for t in trees))
    for path in sorted(p for p in prefix.rglob("*") if p.is_file() and not p.is_symlink()):
        data = path.read_bytes()
        if data.startswith(b"\x7fELF"):
            for tag, value in elf_dynamic(path):
                if tag in ("RPATH", "RUNPATH"):
                    for entry in value.split(":"):
                        check(entry.startswith("$ORIGIN"), f"{path}: {tag} {value} is not relative to the file")
                if tag == "NEEDED":
                    check("/" not in value, f"{path}: needs {value} by path")
        else:
            text = data.decode("utf-8", errors="replace")
            match = pattern.search(text)
            check(match is None, f"{path} refers to {match.group(0) if match else ''}")


def check_layout(prefix):
    lib = prefix / "lib"
    for name in LIBRARIES:
        real = lib / f"lib{name}.so.{VERSION}"
        check(real.exists(), f"{real} missing")
        sonames = [value for tag, value in elf_dynamic(real) if tag == "SONAME"]
        check(sonames == [f"lib{name}.so.{VERSION}"], f"{real}: SONAME {sonames}")
    for name in PLUGINS:
        check((lib / f"lib{name}.so").exists(), f"plug-in lib{name}.so missing beside libqor.so")
    include = prefix / "include"
    for header in PUBLIC_HEADERS:
        check((include / header).is_file(), f"public header {header} missing")
    installed = {p.name for p in include.rglob("*") if p.is_file()}
    for header in PRIVATE_HEADERS:
        check(header not in installed, f"private header {header} installed")
    for name in CONFIG_FILES:
        check((prefix / "share" / "vyx" / name).is_file(), f"share/vyx/{name} missing")
    check((prefix / "bin" / "vyxBroker").is_file(), "bin/vyxBroker missing")


def build_with_cmake(prefix, work, env):
    build = work / "build-cmake"
    launcher = [f"-DCMAKE_CXX_COMPILER_LAUNCHER={CCACHE}"] if CCACHE else []
    run(["cmake", "-S", HERE / "project", "-B", build, "-G", "Ninja", f"-DCMAKE_PREFIX_PATH={prefix}", *launcher], env)
    run(["cmake", "--build", build, "--parallel", "2"], env)
    return build


# The pkg-config packages each program of project/ is built with when CMake is not used: one per library the
# CMake package offers, as CMakeLists.txt there links them.
PKG_CONFIG_PACKAGES = {
    "publisher": ["vyx-transfer"],
    "subscriber": ["vyx-transfer"],
    "libraries": ["vyx-encoderdecoder", "vyx-remotecontrol", "vyx-logging", "vyx-commandline"],
}


def build_with_pkg_config(prefix, work, env):
    """The way of a project without CMake: the compiler and linker flags of the installed .pc files."""
    env = dict(env, PKG_CONFIG_PATH=str(prefix / "lib" / "pkgconfig"))
    out = work / "build-pkgconfig"
    out.mkdir()
    for program, packages in PKG_CONFIG_PACKAGES.items():
        cflags = run(["pkg-config", "--cflags", *packages], env).split()
        libs = run(["pkg-config", "--libs", *packages], env).split()
        run([*([CCACHE] if CCACHE else []), "c++", "-c", "-o", out / f"{program}.o",
             HERE / "project" / f"{program}.cpp", *cflags], env)
        run(["c++", "-o", out / f"user-{program}", out / f"{program}.o", *libs, f"-Wl,-rpath,{prefix / 'lib'}"], env)
    return out


class Broker:
    """The installed broker on a free port; its output is read all along so that it never blocks on it."""

    def __init__(self, prefix, env):
        self.port = free_port()
        self.process = subprocess.Popen([prefix / "bin" / "vyxBroker", f"wsn.rr://*:{self.port}"], env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self.ready = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if not self.ready.wait(60):
            self.stop()
            raise Failure("broker did not start:\n" + self.output())

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line)
            if "Server ready" in line:
                self.ready.set()

    def uri(self):
        return f"wsn.rr://localhost:{self.port}"

    def output(self):
        return "".join(self.lines)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.reader.join(timeout=10)
        return self.process.returncode

    def segments(self):
        return sorted(Path("/dev/shm").glob(f"vyx-{self.port}_*"))


def expect_registered(what, process):
    line = process.stdout.readline()
    if line.strip() != "registered":
        process.kill()
        raise Failure(f"{what}: {line}{process.communicate()[0]}")


def stream_pairs(broker, builds, work, env):
    """One publisher and one subscriber per build, all at once, each pair on a stream of its own."""
    processes = []
    try:
        run_pairs(broker, builds, work, env, processes)
    finally:
        for process in processes:
            if process.poll() is None:
                process.kill()
                process.wait()


def run_pairs(broker, builds, work, env, processes):
    pairs = []
    for name, folder in builds.items():
        stream = f"user{os.getpid()}{name}"
        go_file = work / f"go-{name}"
        publisher = subprocess.Popen([folder / "user-publisher", broker.uri(), stream, str(SAMPLES), go_file],
                                     env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        processes.append(publisher)
        pairs.append((name, stream, publisher, go_file))
    started = []
    for name, stream, publisher, go_file in pairs:
        expect_registered(f"{name} publisher", publisher)
        subscriber = subprocess.Popen([builds[name] / "user-subscriber", broker.uri(), stream, str(SAMPLES)],
                                      env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        processes.append(subscriber)
        expect_registered(f"{name} subscriber", subscriber)
        go_file.touch()
        started.append((name, publisher, subscriber))
    for name, publisher, subscriber in started:
        sub_out, _ = subscriber.communicate(timeout=120)
        pub_out, _ = publisher.communicate(timeout=120)
        check(subscriber.returncode == 0 and f"received {SAMPLES} ok" in sub_out,
              f"{name} subscriber ({subscriber.returncode}):\n{sub_out}\npublisher:\n{pub_out}")
        check(publisher.returncode == 0, f"{name} publisher ({publisher.returncode}):\n{pub_out}")
        for out in (sub_out, pub_out):
            check("ReadIni" not in out, f"{name}: the installed datatransferlib.ini was not read:\n{out}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True, type=Path)
    parser.add_argument("--source-dir", required=True, type=Path)
    args = parser.parse_args()

    started = time.monotonic()
    work = Path(tempfile.mkdtemp(prefix="vyx-install-"))
    broker = None
    try:
        installed = work / "installed"
        run(["cmake", "--install", args.build_dir, "--prefix", installed], os.environ)
        check_layout(installed)
        check_no_tree_paths(installed, [args.build_dir.resolve(), args.source_dir.resolve()])

        # Used only from where it was moved to: a path to the old place would fail from here on.
        prefix = work / "moved" / "elsewhere"
        prefix.parent.mkdir()
        installed.rename(prefix)

        # Libraries and plug-ins are found from the installed files alone.
        env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "QOR_PLUGIN_PATH")}
        # The compiler cache sees the same paths below this run's folder in every run.
        build_env = dict(env, CCACHE_BASEDIR=str(work))
        installed_at = time.monotonic()
        builds = {"cmake": build_with_cmake(prefix, work, build_env),
                  "pkgconfig": build_with_pkg_config(prefix, work, build_env)}
        built_at = time.monotonic()

        config = str(prefix / "share" / "vyx")
        env.update(VYX_TRANSFERCONFIG_PATH=config, VYX_LOGCONFIG_PATH=config)
        broker_env = dict(env, VYX_TRANSFERCONFIG_PATH=str(broker_config(Path(config), work / "broker-config")))
        broker = Broker(prefix, broker_env)
        stream_pairs(broker, builds, work, env)

        for name, folder in builds.items():
            out = run([folder / "user-libraries", f"wsn.rr://127.0.0.1:{free_port()}"], env, timeout=60)
            check("libraries ok" in out, f"{name}: {out}")

        status = broker.stop()
        output = broker.output()
        check(status == 0 and "Exit now" in output, f"broker ended with {status}:\n{output}")
        check("Logging properties do not exist" not in output and "ReadIni" not in output,
              f"the broker did not read its installed configuration:\n{output}")
        check(not broker.segments(), f"broker left {broker.segments()}")
        print(f"install, build and run from the moved prefix: ok (install {installed_at - started:.0f} s, "
              f"builds {built_at - installed_at:.0f} s, runs {time.monotonic() - built_at:.0f} s)")
        return 0
    except (Failure, subprocess.TimeoutExpired) as error:
        print(f"FAILED: {error}")
        if broker is not None:
            broker.stop()
            print("broker output:\n" + broker.output())
        return 1
    finally:
        if broker is not None:
            broker.stop()
            for segment in broker.segments():
                segment.unlink(missing_ok=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
