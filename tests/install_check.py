#!/usr/bin/env python3
"""The installed package as a host sees it.

  install_check.py BUILD_DIR SOURCE_DIR CMAKE

Checks that the target `installable` (what `make install` builds) builds
what is installed and no test program, installs the build BUILD_DIR into a
temporary prefix (cmake --install), checks the layout (versioned library names and their SONAMEs, only the listed names
exported), builds tests/install_host.c against the prefix once through
pkg-config and once through CMake's find_package, and runs each host against
a fresh installation folder. Every step runs under strace: the install may
write only into the prefix (and the build folder's install manifest), each
run only into its installation folder.

Also reads what `make install`, `make build` and `make demo` would install
on a fresh machine: the groups of scripts/deps.sh their recipes call (`make
-n`), those packages and everything they depend on (apt-cache, Depends and
Pre-Depends): no server may be among them. The full group of `make test`
must show servers to this check, so that a check that sees nothing cannot
pass. Prints what failed; exit status 1 then.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

failures = []


def fail(what):
    failures.append(what)
    print("FAILED:", what)


# System calls that create, change or remove a file or folder.
WRITE_CALLS = ("open", "openat", "creat", "mkdir", "mkdirat", "rename", "renameat", "renameat2", "unlink",
               "unlinkat", "rmdir", "link", "linkat", "symlink", "symlinkat", "truncate", "chmod", "fchmodat",
               "chown", "fchownat", "lchown", "utimensat")
WRITE_FLAGS = ("O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC", "O_APPEND")
# An argument: a quoted path, or a descriptor shown with its path by -y.
ARG = re.compile(r'(?:(-?\d+|AT_FDCWD)(?:<([^>]*)>)?,\s*)?"((?:[^"\\]|\\.)*)"')


def run_traced(argv, trace_file, cwd, env):
    """Runs argv under strace -f; returns (exit status, output)."""
    cmd = ["strace", "-f", "-y", "-qq", "-s", "4096", "-o", trace_file,
           "-e", "trace=" + ",".join(WRITE_CALLS)] + argv
    p = subprocess.run(cmd, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return p.returncode, p.stdout


def written_paths(trace_file, cwd):
    """Every path a successful call of the trace created, changed or removed."""
    paths = []
    with open(trace_file, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = re.match(r"\s*(?:\d+\s+)?(\w+)\((.*)\)\s*=\s*(-?\d+)", line)
            if not m or m.group(1) not in WRITE_CALLS or int(m.group(3)) < 0:
                continue
            call, args = m.group(1), m.group(2)
            if call in ("open", "openat") and not any(flag in args for flag in WRITE_FLAGS):
                continue
            found = ARG.findall(args)
            # A link's first argument is what it points to, not a path written.
            if call in ("symlink", "symlinkat", "link", "linkat"):
                found = found[-1:]
            for _fd, base_path, path in found:
                path = path.encode().decode("unicode_escape")
                if not path.startswith("/"):
                    path = os.path.join(base_path if base_path else cwd, path)
                paths.append(os.path.normpath(path))
    return paths


def check_confined(step, trace_file, cwd, allowed):
    outside = sorted({p for p in written_paths(trace_file, cwd)
                      if p != "/dev/null" and not any(p == a or p.startswith(a + "/") for a in allowed)})
    if outside:
        fail(f"{step} wrote outside {', '.join(allowed)}: {', '.join(outside[:10])}")


def exported_names(library):
    out = subprocess.run(["nm", "-D", "--defined-only", library], stdout=subprocess.PIPE, text=True,
                         check=True).stdout
    return {line.split()[-1] for line in out.splitlines() if line.split() and line.split()[-2] in "TDBRVW"}


def listed_names(map_file):
    with open(map_file) as f:
        text = re.sub(r"/\*.*?\*/", " ", f.read(), flags=re.S)
    block = text.split("global:")[1].split("local:")[0]
    return {n.strip() for n in block.replace("\n", " ").split(";") if n.strip()}


def soname(library):
    out = subprocess.run(["readelf", "-d", library], stdout=subprocess.PIPE, text=True, check=True).stdout
    m = re.search(r"\(SONAME\)\s+Library soname: \[([^\]]+)\]", out)
    return m.group(1) if m else None


def find_libdir(prefix):
    for root, _dirs, files in os.walk(prefix):
        if "libapi.so" in files:
            return root
    return None


def check_installable(build, cmake, env):
    """`make install` builds the target `installable`: the commands that make
    it produce every program and library the rules install and no test,
    fuzz target or benchmark."""
    p = subprocess.run([cmake, "--build", build, "--target", "installable", "--", "-t", "commands"], env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if p.returncode != 0:
        fail("the build commands of `installable` (a Ninja build): " + p.stdout[-2000:])
        return
    made = set()
    for command in p.stdout.splitlines():
        made.update(os.path.basename(out) for out in re.findall(r"\s-o\s+(\S+)", command))
        # The constants unit is the output its generator is given.
        made.update(os.path.basename(out) for out in re.findall(r"gen_apiconst\s+(\S+)", command))
    wanted = {"libapi.so.1.0.0", "libcomrt.so.1.0.0", "libtarnollcom.so.1.0.0", "db.so", "apictl", "apiconst.pas"}
    missing = wanted - made
    if missing:
        fail("`installable` does not build " + ", ".join(sorted(missing)))
    extra = sorted(n for n in made if re.search(r"_(tests?|fuzz|bench|check)$", n))
    if extra:
        fail("`installable` builds what is not installed: " + ", ".join(extra[:20]))


def main():
    build, source, cmake = (os.path.abspath(a) for a in sys.argv[1:4])
    project = os.path.dirname(source)
    for tool in ("strace", "pkg-config", "cc", "nm", "readelf", "make", "apt-cache"):
        if shutil.which(tool) is None:
            fail(f"{tool} is missing (scripts/deps.sh installs it)")
    if failures:
        return 1
    work = tempfile.mkdtemp(prefix="mailsuite-install-")
    try:
        return check_all(build, source, cmake, project, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


# Packages that run a server or a daemon, or bring one along (the test
# peers and benchmark anchors of scripts/deps.sh and their like).
SERVER_PACKAGES = re.compile(
    r"(postgresql(-\d+)?|postgresql-common|slapd|dovecot-.*|clamav|clamav-daemon|clamav-freshclam|clamdscan|"
    r"spamassassin|spamd|spamc|sa-compile|dnsmasq|dnsmasq-base|bind9|exim4.*|postfix|sendmail.*|fetchmail|"
    r"bogofilter|apache2.*|nginx.*|rsyslog|openssh-server|.*-server|.*-daemon)")


def deps_groups(project, target, work):
    """The groups of scripts/deps.sh that `make TARGET` runs (from `make -n`
    in a build folder that does not exist yet, as on a fresh clone)."""
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "BUILD")}
    p = subprocess.run(["make", "-n", "--no-print-directory", "-C", project, target,
                        "BUILD=" + os.path.join(work, "fresh-build")], env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if p.returncode != 0:
        fail(f"make -n {target}: " + p.stdout[-2000:])
        return None
    groups = []
    for m in re.finditer(r"scripts/deps\.sh\b([^\n;&|]*)", p.stdout):
        words = m.group(1).split()
        groups.append(words[0] if words else "test")
    return groups


def package_closure(project, groups):
    """The packages of `groups` and all they depend on, as apt would
    install them on a machine without any (None when apt cannot say)."""
    named = []
    for group in sorted(set(groups)):
        p = subprocess.run(["bash", os.path.join(project, "scripts", "deps.sh"), "--list", group],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if p.returncode != 0 or not p.stdout.split():
            fail(f"scripts/deps.sh --list {group}: " + p.stdout)
            return None
        named += p.stdout.split()
    p = subprocess.run(["apt-cache", "depends", "--recurse", "--no-recommends", "--no-suggests", "--no-conflicts",
                        "--no-breaks", "--no-replaces", "--no-enhances"] + sorted(set(named)),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    closure = {line.strip() for line in p.stdout.splitlines() if line and not line[0].isspace()}
    missing = set(named) - closure
    if p.returncode != 0 or missing:
        fail("apt-cache cannot list the dependencies of " + ", ".join(sorted(missing) or named) + ": " +
             p.stderr[-1000:])
        return None
    return {n for n in closure if not n.startswith("<")}


def check_packages(project, work):
    """What `make install`, `make build` and `make demo` install: no server."""
    closures = {}
    for target in ("install", "build", "demo", "test"):
        groups = deps_groups(project, target, work)
        if groups is None:
            return
        if not groups:
            fail(f"`make {target}` installs no package (scripts/deps.sh): a fresh machine lacks them")
            continue
        closure = package_closure(project, groups)
        if closure is None:
            return
        closures[target] = closure
        servers = sorted(n for n in closure if SERVER_PACKAGES.fullmatch(n))
        if target != "test" and servers:
            fail(f"`make {target}` (scripts/deps.sh {' '.join(sorted(set(groups)))}) installs servers: " +
                 ", ".join(servers))
        if target == "test" and not {"slapd", "postgresql", "clamav-daemon", "spamd"} <= set(servers):
            fail("the check of server packages does not see the servers of `make test`: " + ", ".join(servers))
    if "install" in closures and not {"g++", "cmake", "ninja-build", "libssl-dev"} <= closures["install"]:
        fail("`make install` does not install the compiler, cmake, ninja and the libraries the build links")


def check_all(build, source, cmake, project, work):
    prefix = os.path.join(work, "prefix")
    cwd = os.path.join(work, "cwd")
    home = os.path.join(work, "home")
    os.makedirs(cwd)
    os.makedirs(home)
    env = dict(os.environ, HOME=home, TMPDIR=os.path.join(work, "tmp"))
    os.makedirs(env["TMPDIR"])
    env.pop("DESTDIR", None)

    check_installable(build, cmake, env)
    check_packages(project, work)

    # The install writes the prefix and the build folder's manifest only.
    trace = os.path.join(work, "install.trace")
    rc, out = run_traced([cmake, "--install", build, "--prefix", prefix], trace, cwd, env)
    if rc != 0:
        fail("cmake --install: " + out[-2000:])
        return 1
    check_confined("the install", trace, cwd, [prefix, os.path.join(build, "install_manifest.txt")])

    libdir = find_libdir(prefix)
    if libdir is None:
        fail("no libapi.so installed")
        return 1
    for lib, map_file in (("api", "api/exports.map"), ("comrt", "platform/comrt.map"),
                          ("tarnollcom", "automation/exports.map")):
        link = os.path.join(libdir, f"lib{lib}.so")
        real = os.path.realpath(link)
        if not re.search(rf"lib{lib}\.so\.\d+\.\d+\.\d+$", real):
            fail(f"lib{lib}.so does not lead to a versioned file: {real}")
        name = soname(real)
        if name is None or not re.fullmatch(rf"lib{lib}\.so\.\d+", name) or \
                os.path.realpath(os.path.join(libdir, name)) != real:
            fail(f"lib{lib}.so: SONAME {name} is not an installed link to {real}")
        extra = exported_names(real) - listed_names(os.path.join(project, map_file))
        if extra:
            fail(f"lib{lib}.so exports names it should not: {', '.join(sorted(extra)[:20])}")
    # The host interface: the one set of names beyond the specified exports,
    # each with its prefix, declared in the installed header, listed in the
    # map and exported, all three alike.
    with open(os.path.join(project, "include", "mshost.h")) as f:
        declared = set(re.findall(r"\b(MsHost\w+)\s*\(", f.read())) - {"MsHostSpamCounter", "MsHostScannerFunction"}
    mapped = {n for n in listed_names(os.path.join(project, "api/exports.map")) if n.startswith("MsHost")}
    exported = {n for n in exported_names(os.path.realpath(os.path.join(libdir, "libapi.so")))
                if n.startswith("MsHost")}
    if not declared or declared != mapped or mapped != exported:
        fail(f"host interface names differ: header {sorted(declared)}, map {sorted(mapped)}, "
             f"exported {sorted(exported)}")
    # The account-database library: beside the libraries, its DB... entry
    # points exported and nothing else.
    db = os.path.join(libdir, "db.so")
    if not os.path.isfile(db):
        fail("db.so is not installed beside the libraries")
    else:
        listed = listed_names(os.path.join(project, "dbstore/db.map"))
        exported = exported_names(db)
        if exported != listed:
            fail("db.so exports " + ", ".join(sorted(exported - listed)[:20]) + " and lacks " +
                 ", ".join(sorted(listed - exported)))
        if not all(n.startswith("DB") for n in exported):
            fail("db.so exports names that are no DB... entry point")
    for f in ("include/mailsuite/api.h", "include/mailsuite/mshost.h", "include/mailsuite/comrt.h", "bin/apictl",
              "share/mailsuite/apiconst.pas"):
        if not os.path.isfile(os.path.join(prefix, f)):
            fail(f"{f} is not installed")

    host_c = os.path.join(source, "install_host.c")
    hosts = []
    # A host built through pkg-config.
    pc_env = dict(env, PKG_CONFIG_PATH=os.path.join(libdir, "pkgconfig"))
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "mailsuite-api", "mailsuite-comrt"], env=pc_env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if flags.returncode != 0:
        fail("pkg-config: " + flags.stdout)
    else:
        exe = os.path.join(work, "host_pkgconfig")
        p = subprocess.run(["cc", "-o", exe, host_c] + flags.stdout.split(), env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
        if p.returncode != 0:
            fail("building the host through pkg-config: " + p.stdout)
        else:
            hosts.append(("pkg-config", exe))
    # A host built through find_package.
    src = os.path.join(work, "cmake_host")
    os.makedirs(src)
    shutil.copy(host_c, src)
    with open(os.path.join(src, "CMakeLists.txt"), "w") as f:
        f.write("cmake_minimum_required(VERSION 3.16)\nproject(host C)\n"
                "find_package(Mailsuite 1 REQUIRED)\n"
                "add_executable(install_host install_host.c)\n"
                "target_link_libraries(install_host PRIVATE Mailsuite::api Mailsuite::comrt)\n")
    obj = os.path.join(work, "cmake_host_build")
    p = subprocess.run([cmake, "-S", src, "-B", obj, "-DCMAKE_PREFIX_PATH=" + prefix], env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if p.returncode == 0:
        p = subprocess.run([cmake, "--build", obj], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True)
    if p.returncode != 0:
        fail("building the host through find_package: " + p.stdout[-3000:])
    else:
        hosts.append(("find_package", os.path.join(obj, "install_host")))

    # Each host against a fresh installation folder; nothing written
    # elsewhere. The registry and run folder are named inside it too.
    for how, exe in hosts:
        folder = os.path.join(work, "installation-" + how.replace("-", "").replace("_", ""))
        run_env = dict(env, LD_LIBRARY_PATH=libdir, MAILSUITE_REGISTRY=os.path.join(folder, "registry.ini"),
                       MAILSUITE_RUN_DIR=os.path.join(folder, "run"))
        trace = os.path.join(work, how + ".trace")
        rc, out = run_traced([exe, folder], trace, cwd, run_env)
        if rc != 0:
            fail(f"the host built through {how}: exit {rc}: {out}")
        # The host program was built elsewhere; the prefix is read only.
        check_confined(f"the host built through {how}", trace, cwd, [folder])
        if not os.path.isfile(os.path.join(folder, "config", "settings.cfg")) or \
                os.path.getsize(os.path.join(folder, "config", "settings.cfg")) == 0:
            fail(f"the host built through {how} saved no settings.cfg")
    print(f"{len(hosts)} hosts built and run; {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
