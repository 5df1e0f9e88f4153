"""A private PostgreSQL server for the replay-store tests.

The server lives in a temporary directory: initdb with a SCRAM password, TLS
with a certificate of its own test CA, listening on a free loopback port
(and a socket inside that directory). When the tests run as root it runs as
the unprivileged "postgres" user. It is stopped and removed when the test
session ends. Without the server binaries the tests that need it are
skipped, except under CI=true, where they fail.
"""
import os
import pwd
import secrets
import shutil
import socket
import subprocess
import tempfile
from pathlib import Path

import pytest

POSTGRES_BIN = Path("/usr/lib/postgresql/15/bin")


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PostgresServer:
    user = "quorvanta"

    def __init__(self):
        self.dir = Path(tempfile.mkdtemp(prefix="quorvanta-pypg-"))
        self.data = self.dir / "data"
        self.password = "pw '\"; " + secrets.token_hex(12)
        self.owner = None
        if os.geteuid() == 0:
            pw = pwd.getpwnam("postgres")
            self.owner = (pw.pw_uid, pw.pw_gid)
        self.port = _free_port()
        self._certificates()
        pwfile = self.dir / "pwfile"
        pwfile.write_text(self.password + "\n")
        self._own(self.dir)
        os.chmod(self.dir, 0o700)
        self._run([POSTGRES_BIN / "initdb", "-D", self.data, "-U", self.user,
                   "--auth=scram-sha-256", f"--pwfile={pwfile}", "-E", "UTF8", "--no-locale",
                   "--no-sync"])
        pwfile.unlink()
        for name in ("server.crt", "server.key"):
            shutil.copy(self.dir / name, self.data / name)
            os.chmod(self.data / name, 0o600)
            self._own(self.data / name)
        self._run([POSTGRES_BIN / "pg_ctl", "-D", self.data, "start", "-w", "-t", "60",
                   "-l", self.dir / "server.log", "-o",
                   f"-p {self.port} -c listen_addresses=127.0.0.1 -k {self.dir} -c ssl=on "
                   "-c fsync=off"])

    def url(self, sslmode="disable"):
        return f"postgresql://{self.user}@127.0.0.1:{self.port}/postgres?sslmode={sslmode}"

    @property
    def ca_file(self):
        return str(self.dir / "ca.pem")

    @property
    def other_ca_file(self):
        return str(self.dir / "other-ca.pem")

    def stop(self):
        try:
            self._run([POSTGRES_BIN / "pg_ctl", "-D", self.data, "stop", "-m", "immediate",
                       "-w", "-t", "30"])
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)

    def _own(self, path):
        if self.owner:
            for p in [path, *(Path(path).rglob("*") if Path(path).is_dir() else [])]:
                os.chown(p, *self.owner)

    def _run(self, argv):
        kw = {}
        if self.owner:
            kw = {"user": self.owner[0], "group": self.owner[1], "extra_groups": []}
        # The server inherits the output of pg_ctl start: a file, never a pipe
        # that would stay open. The sanitizer runtime preloaded into the
        # tests' interpreter is not passed on to the server's programs.
        env = {k: v for k, v in os.environ.items()
               if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
        log = self.dir / "commands.log"
        with open(log, "a") as out:
            rc = subprocess.run([str(a) for a in argv], stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, env=env, timeout=120, **kw).returncode
        if rc != 0:
            raise RuntimeError(f"{Path(argv[0]).name} failed; see {log}")

    def _certificates(self):
        d = self.dir

        def openssl(*args):
            subprocess.run(["openssl", *map(str, args)], check=True, capture_output=True)

        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        openssl("req", "-x509", *ec, "-keyout", d / "ca.key", "-out", d / "ca.pem", "-days", "2",
                "-subj", "/CN=quorvanta test CA")
        openssl("req", "-x509", *ec, "-keyout", d / "other-ca.key", "-out", d / "other-ca.pem",
                "-days", "2", "-subj", "/CN=another CA")
        openssl("req", *ec, "-keyout", d / "server.key", "-out", d / "server.csr", "-subj",
                "/CN=127.0.0.1")
        (d / "san.ext").write_text("subjectAltName=IP:127.0.0.1\n")
        openssl("x509", "-req", "-in", d / "server.csr", "-CA", d / "ca.pem", "-CAkey",
                d / "ca.key", "-CAcreateserial", "-out", d / "server.crt", "-days", "2",
                "-extfile", d / "san.ext")


def start_or_skip():
    """A running server, or the reason there is none (a failure under CI)."""
    missing = [t for t in ("initdb", "pg_ctl", "postgres") if not (POSTGRES_BIN / t).exists()]
    why = None
    if missing:
        why = (f"PostgreSQL server binaries not found under {POSTGRES_BIN} "
               "(scripts/setup.sh --tests installs postgresql-15)")
    elif os.geteuid() == 0:
        try:
            pwd.getpwnam("postgres")
        except KeyError:
            why = "running as root and no unprivileged postgres user exists"
    if why:
        if os.environ.get("CI") == "true":
            pytest.fail(why)
        pytest.skip(why)
    return PostgresServer()
