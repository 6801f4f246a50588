"""Test machinery for real faults through the kernel: builds and mounts the fault_fs FUSE server, puts an ext4
image served by it on a read-only loop device."""

import os
import shutil
import subprocess
import tempfile
import time

Here = os.path.dirname(os.path.abspath(__file__))
Packages = {"pkg-config": "pkg-config", "fusermount3": "fuse3", "mkfs.ext4": "e2fsprogs", "debugfs": "e2fsprogs",
            "losetup": "mount"}


class Unavailable(Exception):
    """The machine cannot give what the tests need (FUSE, a loop device, root); the message says which."""


def _fuse_headers_present():
    return subprocess.run(["pkg-config", "--exists", "fuse3"]).returncode == 0 if shutil.which("pkg-config") else False


def ensure_tools():
    """Raises Unavailable unless root, /dev/fuse and every tool are there (tools/install-test-tools faults
    installs the tools)."""
    if os.geteuid() != 0:
        raise Unavailable("needs root to mount FUSE file systems and loop devices")
    if not os.path.exists("/dev/fuse"):
        raise Unavailable("no /dev/fuse on this machine")
    missing = sorted({package for command, package in Packages.items() if not shutil.which(command)})
    if not _fuse_headers_present():
        missing.append("libfuse3-dev")
    if missing:
        raise Unavailable(f"missing {' '.join(missing)} (tools/install-test-tools faults installs them)")


def build_server(build_dir):
    """Compiles fault_fs.c into `build_dir`; returns the program's path."""
    os.makedirs(build_dir, exist_ok=True)
    program = os.path.join(build_dir, "fault_fs")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "fuse3"], capture_output=True, text=True,
                           check=True).stdout.split()
    subprocess.run(["cc", "-std=c11", "-D_GNU_SOURCE", "-O2", "-Wall", "-Wextra", "-Werror",
                    os.path.join(Here, "fault_fs.c"), "-o", program] + flags, check=True)
    return program


def _mounted(path):
    with open("/proc/self/mounts") as mounts:
        return any(line.split()[1] == path for line in mounts)


def _wait_until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError(f"timed out waiting for {what}")
        time.sleep(0.02)


class FaultFs:
    """fault_fs serving `source` at a fresh mount point; `options` are its own (--bad, --size, ...)."""

    def __init__(self, server, source, options=(), log=True):
        self.server = server
        self.source = source
        self.options = list(options)
        self.folder = tempfile.mkdtemp(prefix="fault-fs-")
        self.root = os.path.join(self.folder, "mnt")
        self.log_path = os.path.join(self.folder, "reads.log") if log else None
        self.process = None

    def __enter__(self):
        os.mkdir(self.root)
        command = [self.server, self.source, self.root] + self.options
        if self.log_path:
            command += ["--log", self.log_path]
        self.process = subprocess.Popen(command + ["-f", "-o", "ro"], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        try:
            _wait_until(lambda: _mounted(self.root) or self.process.poll() is not None, 10, "the FUSE mount")
        except RuntimeError:
            self.__exit__(None, None, None)
            raise
        if not _mounted(self.root):
            error = self.process.stderr.read().decode(errors="replace").strip()
            self.__exit__(None, None, None)
            raise Unavailable(f"cannot mount a FUSE file system: {error}")
        return self

    def path(self, name):
        return os.path.join(self.root, name)

    def reads(self, name):
        """The (offset, length, result) of every read the server answered for `name`."""
        if not self.log_path or not os.path.exists(self.log_path):
            return []
        found = []
        with open(self.log_path) as log:
            for line in log:
                operation, logged, offset, length, result = line.split()
                if operation == "read" and logged == name:
                    found.append((int(offset), int(length), int(result)))
        return found

    def opened(self, name):
        """Whether an open of `name` has reached the server."""
        if not self.log_path or not os.path.exists(self.log_path):
            return False
        with open(self.log_path) as log:
            return any(line.split()[:2] == ["open", name] for line in log)

    def clear_log(self):
        if self.log_path:
            open(self.log_path, "w").close()

    def __exit__(self, *exception):
        if self.process is not None:
            if _mounted(self.root):
                subprocess.run(["umount", self.root], capture_output=True)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.process.stderr.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def make_ext4_image(image, files, size_mib):
    """Writes an ext4 image holding `files` (name -> bytes) at its root."""
    with tempfile.TemporaryDirectory() as content:
        for name, data in files.items():
            with open(os.path.join(content, name), "wb") as file:
                file.write(data)
        subprocess.run(["mkfs.ext4", "-q", "-F", "-b", "4096", "-d", content, image, f"{size_mib}M"], check=True,
                       capture_output=True)


def image_ranges(image, name, offset, length, block=4096):
    """The byte ranges of the image that hold bytes [offset, offset + length) of file `name` in it."""
    ranges = []
    for file_block in range(offset // block, (offset + length + block - 1) // block):
        found = subprocess.run(["debugfs", "-R", f"bmap /{name} {file_block}", image], capture_output=True,
                               text=True, check=True).stdout.split()
        start = int(found[0]) * block
        if ranges and ranges[-1][0] + ranges[-1][1] == start:
            ranges[-1] = (ranges[-1][0], ranges[-1][1] + block)
        else:
            ranges.append((start, block))
    return ranges


class _MountedFolder:
    """What the mounts made here share: names under the mount point, and unmounting it."""

    def path(self, name):
        return os.path.join(self.root, name)

    def _unmount(self):
        if _mounted(self.root):
            subprocess.run(["umount", self.root], capture_output=True)


class ReadOnlyExt4(_MountedFolder):
    """An ext4 image file (on any file system, a FUSE one say) attached to a read-only loop device
    (`losetup -r`) and mounted read-only."""

    def __init__(self, image):
        self.image = image
        self.root = tempfile.mkdtemp(prefix="ro-ext4-")
        self.device = None

    def __enter__(self):
        if not os.path.exists("/dev/loop-control"):
            raise Unavailable("no loop devices on this machine (/dev/loop-control)")
        attached = subprocess.run(["losetup", "-r", "-f", "--show", self.image], capture_output=True, text=True)
        if attached.returncode != 0:
            raise Unavailable(f"cannot attach a loop device: {attached.stderr.strip()}")
        self.device = attached.stdout.strip()
        mounted = subprocess.run(["mount", "-t", "ext4", "-o", "ro", self.device, self.root], capture_output=True,
                                 text=True)
        if mounted.returncode != 0:
            self.__exit__(None, None, None)
            raise Unavailable(f"cannot mount ext4 from a loop device: {mounted.stderr.strip()}")
        return self

    def __exit__(self, *exception):
        self._unmount()
        if self.device:
            subprocess.run(["losetup", "-d", self.device], capture_output=True)
        os.rmdir(self.root)


class Overlay(_MountedFolder):
    """An overlayfs mount of `lower` (with an empty upper layer of its own), as containers put files under
    programs: reads go through to the lower files, whose page cache is the one that fills."""

    def __init__(self, lower):
        self.lower = lower
        self.folder = tempfile.mkdtemp(prefix="overlay-")
        self.root = os.path.join(self.folder, "mnt")

    def __enter__(self):
        for name in ("upper", "work", "mnt"):
            os.mkdir(os.path.join(self.folder, name))
        options = (f"lowerdir={self.lower},upperdir={os.path.join(self.folder, 'upper')},"
                   f"workdir={os.path.join(self.folder, 'work')}")
        mounted = subprocess.run(["mount", "-t", "overlay", "overlay", "-o", options, self.root],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            shutil.rmtree(self.folder, ignore_errors=True)
            raise Unavailable(f"cannot mount overlayfs: {mounted.stderr.strip()}")
        return self

    def __exit__(self, *exception):
        self._unmount()
        shutil.rmtree(self.folder, ignore_errors=True)

