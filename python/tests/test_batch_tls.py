"""python3 -m dxfilter.batch joining a cluster that requires TLS with client
certificates: a scheduler and workers of their own on 127.0.0.1, with a
throwaway CA made for the run.  A client with a certificate of the cluster's
CA converts the tree; one without, or with a certificate of another CA, is
refused in one line and converts nothing; no private key's path or text ever
shows in what the batch prints or writes."""

from __future__ import annotations

import ctypes
import datetime
import ipaddress
import json
import os
import signal
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import psutil
import pytest

from conftest import BUILD
from test_batch import SUMMARY_PREFIX, batch, kill_tree, manifest, reference, summary, tree_files

x509 = pytest.importorskip("cryptography.x509", reason="python3-cryptography is not installed")
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec  # noqa: E402
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID  # noqa: E402

COUNT = 24


@dataclass
class Pki:
    ca: Path  # the cluster's CA certificate
    other_ca: Path  # a CA that signed nothing of the cluster's
    certs: dict[str, tuple[Path, Path]]  # role: (certificate, private key); "stranger" is of the other CA
    keys: list[Path]


def _name(cn: str):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def _pem(obj) -> bytes:
    if isinstance(obj, ec.EllipticCurvePrivateKey):
        return obj.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                 serialization.NoEncryption())
    return obj.public_bytes(serialization.Encoding.PEM)


def _certificate(subject: str, key, issuer, issuer_key, ca: bool):
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (
        x509.CertificateBuilder()
        .subject_name(_name(subject))
        .issuer_name(issuer)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(minutes=5))
        .not_valid_after(now + datetime.timedelta(hours=2))
        .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
    )
    if ca:
        builder = builder.add_extension(
            x509.KeyUsage(digital_signature=False, content_commitment=False, key_encipherment=False,
                          data_encipherment=False, key_agreement=False, key_cert_sign=True, crl_sign=True,
                          encipher_only=False, decipher_only=False), critical=True)
    else:
        builder = (
            builder.add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                                  critical=False)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH, ExtendedKeyUsageOID.CLIENT_AUTH]),
                           critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()),
                           critical=False)
        )
    return builder.sign(issuer_key, hashes.SHA256())


@pytest.fixture(scope="module")
def pki(tmp_path_factory: pytest.TempPathFactory) -> Pki:
    """A CA for the cluster with a certificate for the scheduler, the workers
    and the client, and another CA with a certificate of its own; made now,
    gone with the test's temporary directory."""
    root = tmp_path_factory.mktemp("pki")
    keys: list[Path] = []

    def write(name: str, data: bytes, secret: bool = False) -> Path:
        path = root / name
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600 if secret else 0o644)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        if secret:
            keys.append(path)
        return path

    def make_ca(name: str):
        key = ec.generate_private_key(ec.SECP256R1())
        cert = _certificate(name, key, _name(name), key, ca=True)
        return key, cert

    certs: dict[str, tuple[Path, Path]] = {}
    ca_key, ca_cert = make_ca("dxfilter test cluster CA")
    other_key, other_cert = make_ca("dxfilter test other CA")
    for role, (issuer_key, issuer) in {"scheduler": (ca_key, ca_cert), "worker": (ca_key, ca_cert),
                                       "client": (ca_key, ca_cert), "stranger": (other_key, other_cert)}.items():
        key = ec.generate_private_key(ec.SECP256R1())
        cert = _certificate(role, key, issuer.subject, issuer_key, ca=False)
        certs[role] = (write(f"{role}.pem", _pem(cert)), write(f"{role}-key.pem", _pem(key), secret=True))
    client_cert, client_key = certs["client"]
    certs["client-with-key"] = (write("client-with-key.pem", client_cert.read_bytes() + client_key.read_bytes()),
                                client_key)
    keys.append(certs["client-with-key"][0])  # holds a key too
    encrypted = serialization.load_pem_private_key(client_key.read_bytes(), None).private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.BestAvailableEncryption(b"secret"))
    certs["client-encrypted"] = (client_cert, write("client-encrypted-key.pem", encrypted, secret=True))
    return Pki(write("ca.pem", _pem(ca_cert)), write("other-ca.pem", _pem(other_cert)), certs, keys)


def _die_with_parent() -> None:
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG: no cluster outlives the test


@pytest.fixture(scope="module")
def tls_cluster(pki: Pki, tmp_path_factory: pytest.TempPathFactory):
    """The address of a scheduler with two workers, all on 127.0.0.1, that
    speak TLS only and require a certificate of the cluster's CA from every
    peer, started as the README says."""
    root = tmp_path_factory.mktemp("cluster")
    env = dict(os.environ, PYTHONPATH=str(BUILD / "python"))
    info = root / "scheduler.json"

    def tls(role: str) -> list[str]:
        cert, key = pki.certs[role]
        return ["--tls-ca-file", str(pki.ca), "--tls-cert", str(cert), "--tls-key", str(key)]

    procs: list[subprocess.Popen] = []

    def start(args: list[str], log: Path) -> None:
        with open(log, "wb") as f:
            procs.append(subprocess.Popen([sys.executable, "-m", *args], env=env, stdout=f, stderr=f,
                                          preexec_fn=_die_with_parent))

    try:
        start(["distributed.cli.dask_scheduler", "--protocol", "tls", "--host", "127.0.0.1", "--port", "0",
               "--no-dashboard", "--dashboard-address", "127.0.0.1:0", "--scheduler-file", str(info),
               *tls("scheduler")], root / "scheduler.log")
        deadline = time.monotonic() + 60  # start-up on a loaded machine
        while not info.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.1)  # the file is written whole, but give it its moment
        address = json.loads(info.read_text())["address"]
        assert address.startswith("tls://127.0.0.1:")
        worker_log = root / "workers.log"
        start(["distributed.cli.dask_worker", address, "--nworkers", "2", "--nthreads", "1", "--host", "127.0.0.1",
               "--no-dashboard", "--dashboard-address", "127.0.0.1:0", "--local-directory", str(root / "work"),
               *tls("worker")], worker_log)
        while worker_log.read_text().count("Registered to:") < 2:
            assert time.monotonic() < deadline, worker_log.read_text()
            assert all(p.poll() is None for p in procs), worker_log.read_text()
            time.sleep(0.05)
        family = [psutil.Process(p.pid) for p in procs]
        family += [c for p in family for c in p.children(recursive=True)]
        listening = [c.laddr for p in family for c in p.connections(kind="inet") if c.status == psutil.CONN_LISTEN]
        assert listening and all(a.ip == "127.0.0.1" for a in listening), listening
        yield address
    finally:
        for p in reversed(procs):
            kill_tree(p)


@pytest.fixture(scope="module")
def tree(tmp_path_factory: pytest.TempPathFactory, dxconv_bin: Path, dxgen_tree_bin: Path) -> tuple[Path, Path]:
    """Generated documents of both variants, and what dxconv makes of them."""
    root = tmp_path_factory.mktemp("tree")
    src, ref = root / "src", root / "ref"
    subprocess.run([str(dxgen_tree_bin), "--count", str(COUNT), "--per-dir", "8", str(src)], check=True)
    reference(dxconv_bin, src, ref)
    return src, ref


def assert_no_key(pki: Pki, *texts: str) -> None:
    for text in texts:
        assert "PRIVATE KEY" not in text
        for key in pki.keys:
            assert key.name not in text, f"{key.name} shown: {text}"


def tls_env(monkeypatch: pytest.MonkeyPatch, settings: dict[str, str]) -> None:
    for name in list(os.environ):
        if name.startswith("DASK_"):
            monkeypatch.delenv(name)
    for name, value in settings.items():
        monkeypatch.setenv(f"DASK_DISTRIBUTED__COMM__{name}", value)


# (case, batch options, Dask settings in the environment); roles are pki.certs keys
JOINS = [
    ("options", ["--tls-ca-file", "CA", "--tls-cert", "client", "--tls-key", "client-key"], {}),
    ("Dask's configuration", [], {"TLS__CA_FILE": "CA", "TLS__CLIENT__CERT": "client",
                                  "TLS__CLIENT__KEY": "client-key"}),
    ("options with the CA from Dask's configuration", ["--tls-cert", "client", "--tls-key", "client-key"],
     {"TLS__CA_FILE": "CA"}),
    ("the key in the certificate's file", ["--tls-ca-file", "CA", "--tls-cert", "client-with-key"], {}),
]


def resolve(pki: Pki, value: str) -> str:
    """A name of the tables as a file of the PKI: "CA", "other CA", "missing",
    a role (its certificate) or role-key (its private key)."""
    files = {"CA": pki.ca, "other CA": pki.other_ca, "missing": pki.ca.parent / "missing-key.pem"}
    for role, (cert, key) in pki.certs.items():
        files[role] = cert
        files.setdefault(f"{role}-key", key)
    return str(files[value])


def resolved_args(pki: Pki, args: list[str]) -> list[str]:
    return [a if a.startswith("--") else resolve(pki, a) for a in args]


@pytest.mark.parametrize("args,settings", [c[1:] for c in JOINS], ids=[c[0] for c in JOINS])
def test_joins_a_tls_cluster_with_the_clusters_certificate(
    tmp_path: Path, pki: Pki, tls_cluster: str, tree: tuple[Path, Path], monkeypatch: pytest.MonkeyPatch,
    args: list[str], settings: dict[str, str]
) -> None:
    src, ref = tree
    dst = tmp_path / "dst"
    tls_env(monkeypatch, {k: resolve(pki, v) for k, v in settings.items()})
    code, out, err = batch(src, dst, "--to", "text", "--scheduler", tls_cluster, "--files-per-task", "4",
                           *resolved_args(pki, args), timeout=60)
    assert code == 0, err
    assert summary(err).startswith(f"{SUMMARY_PREFIX}{COUNT} of {COUNT} documents converted, 0 failed, 0 up to date")
    entries = manifest(dst)
    assert sorted(e["path"] for e in entries) == sorted(p.relative_to(src).as_posix() for p in src.rglob("*.dx"))
    assert all(e["result"] == "ok" and e["message"] is None for e in entries)
    got = tree_files(dst)
    assert_no_key(pki, out, err, got.pop("manifest.jsonl").decode())
    assert got == tree_files(ref)


# (case, batch options, Dask settings, what the one line says after "cannot join the cluster: ")
REFUSALS = [
    ("no client certificate", ["--tls-ca-file", "CA"], {},
     "TLS needs this client's certificate (--tls-cert or distributed.comm.tls.client.cert) and its private key"),
    ("a certificate of another CA", ["--tls-ca-file", "CA", "--tls-cert", "stranger", "--tls-key", "stranger-key"],
     {}, "the scheduler refused this client's certificate (unknown ca)"),
    ("a CA that did not sign the scheduler's certificate",
     ["--tls-ca-file", "other CA", "--tls-cert", "stranger", "--tls-key", "stranger-key"], {},
     "the scheduler's certificate is not signed by the cluster's CA certificate"
     " (--tls-ca-file or distributed.comm.tls.ca-file) (self-signed certificate in certificate chain)"),
    ("the key given as the certificate", ["--tls-ca-file", "CA", "--tls-cert", "client-key", "--tls-key", "client"],
     {}, "this client's certificate (--tls-cert or distributed.comm.tls.client.cert)"
     " is not a certificate with its private key (not in PEM form)"),
    ("another certificate's key", ["--tls-ca-file", "CA", "--tls-cert", "client", "--tls-key", "worker-key"], {},
     "this client's certificate (--tls-cert or distributed.comm.tls.client.cert)"
     " is not a certificate with its private key (key values mismatch)"),
    ("a key that is not there", ["--tls-ca-file", "CA", "--tls-cert", "client", "--tls-key", "missing"], {},
     "this client's private key (--tls-key or distributed.comm.tls.client.key) cannot be read:"
     " No such file or directory"),
    # OpenSSL would ask for the passphrase on standard input and error, its
    # prompt among the batch's lines, and fail on the input's end.
    ("a key under a passphrase, and no terminal",
     ["--tls-ca-file", "CA", "--tls-cert", "client", "--tls-key", "client-encrypted-key"], {},
     "this client's private key (--tls-key or distributed.comm.tls.client.key) is under a passphrase,"
     " and there is no terminal to type it at"),
    ("a key as the CA", ["--tls-ca-file", "client-key", "--tls-cert", "client", "--tls-key", "client-key"], {},
     "the cluster's CA certificate (--tls-ca-file or distributed.comm.tls.ca-file)"
     " is not a certificate (no certificate or crl found)"),
    ("no TLS settings", [], {},
     "TLS needs the cluster's CA certificate (--tls-ca-file or distributed.comm.tls.ca-file)"),
    ("a client certificate of Dask's configuration without the CA", [],
     {"TLS__CLIENT__CERT": "client", "TLS__CLIENT__KEY": "client-key"},
     "TLS needs the cluster's CA certificate (--tls-ca-file or distributed.comm.tls.ca-file)"),
    ("TLS options to a tcp:// address", ["--tls-ca-file", "CA", "--tls-cert", "client", "--tls-key", "client-key",
                                         "--scheme", "tcp"], {},
     "TLS is required (--tls-* or distributed.comm.require-encryption) but the address is not tls://"),
]


@pytest.mark.parametrize("args,settings,reason", [c[1:] for c in REFUSALS], ids=[c[0] for c in REFUSALS])
def test_a_client_without_the_clusters_certificate_is_refused(
    tmp_path: Path, pki: Pki, tls_cluster: str, tree: tuple[Path, Path], monkeypatch: pytest.MonkeyPatch,
    args: list[str], settings: dict[str, str], reason: str
) -> None:
    src, _ = tree
    dst = tmp_path / "dst"
    address = tls_cluster
    if args[-2:] == ["--scheme", "tcp"]:
        args, address = args[:-2], "tcp://" + tls_cluster.split("://", 1)[1]
    tls_env(monkeypatch, {k: resolve(pki, v) for k, v in settings.items()})
    # In a session of its own: no terminal.
    code, out, err = batch(src, dst, "--to", "text", "--scheduler", address, *resolved_args(pki, args), timeout=60,
                           session=True)
    assert code == 1
    assert out == ""
    assert err.splitlines() == [f"dxfilter.batch: {address}: cannot join the cluster: {reason}"]
    assert_no_key(pki, err)
    assert not dst.exists()  # nothing converted, no manifest, no directory


def test_a_tls_address_of_a_scheduler_without_tls_is_said_so(tmp_path: Path, pki: Pki, tree: tuple[Path, Path]) -> None:
    """The scheme of the address mistaken: what the scheduler answers is no
    TLS, which the handshake reports as a wrong version number."""
    from test_batch import start_scheduler

    src, _ = tree
    address, scheduler = start_scheduler(tmp_path)
    try:
        tls = "tls://" + address.split("://", 1)[1]
        code, out, err = batch(src, tmp_path / "dst", "--scheduler", tls,
                               *resolved_args(pki, ["--tls-ca-file", "CA", "--tls-cert", "client", "--tls-key",
                                                    "client-key"]), timeout=60)
    finally:
        kill_tree(scheduler)
    assert (code, out) == (1, "")
    assert err.splitlines() == [f"{SUMMARY_PREFIX}{tls}: cannot join the cluster: the scheduler does not speak TLS"
                                " there (is it tcp://?)"]
    assert not (tmp_path / "dst").exists()


def test_tls_options_go_with_a_scheduler(tmp_path: Path, pki: Pki, tree: tuple[Path, Path]) -> None:
    """A local cluster stays on 127.0.0.1 without TLS: options for one are a mistake, not ignored."""
    src, _ = tree
    code, _, err = batch(src, tmp_path / "dst", "--tls-ca-file", str(pki.ca), timeout=60)
    assert code == 2
    assert err.splitlines()[-1] == ("python3 -m dxfilter.batch: error: --tls-ca-file, --tls-cert and --tls-key go"
                                    " with --scheduler (a local cluster stays on 127.0.0.1)")
    assert not (tmp_path / "dst").exists()
