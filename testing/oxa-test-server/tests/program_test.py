#!/usr/bin/python3
"""The oxa-test-server program: what it prints and the CA files it writes.

usage: program_test.py PROGRAM
"""
import os
import subprocess
import sys
import tempfile


def main(program):
    with tempfile.TemporaryDirectory() as tmp:
        pki = os.path.join(tmp, "pki")
        server = subprocess.Popen([program, "--pki-dir", pki], stdout=subprocess.PIPE, text=True)
        try:
            lines = [server.stdout.readline().strip() for _ in range(3)]
        finally:
            server.terminate()
            server.wait(timeout=30)
        crt = os.path.join(pki, "oxa-test-server-ca.crt")
        assert lines[0].startswith("listening on 127.0.0.1:"), lines
        assert lines[1] == "CA certificate: " + crt, lines
        assert lines[2] == "user: oxa-user", lines
        with open(crt, encoding="ascii") as f:
            text = f.read()
        with open(os.path.join(pki, "oxa-test-server-ca.pem"), encoding="ascii") as f:
            assert f.read() == text
        assert text.startswith("-----BEGIN CERTIFICATE-----\n"), text
        assert os.path.exists(os.path.join(pki, "oxa-test-server-ca.der"))
        assert server.returncode == 0, server.returncode
        assert os.path.exists(crt), "a folder given with --pki-dir stays"

    # Without --pki-dir the server makes a folder of its own and removes it
    # when it stops.
    with tempfile.TemporaryDirectory() as tmp:
        server = subprocess.Popen([program], stdout=subprocess.PIPE, text=True, env=dict(os.environ, TMPDIR=tmp))
        try:
            lines = [server.stdout.readline().strip() for _ in range(3)]
            made = os.listdir(tmp)
        finally:
            server.terminate()
            server.wait(timeout=30)
        assert len(made) == 1 and made[0].startswith("oxa-test-server-"), made
        assert lines[1] == "CA certificate: " + os.path.join(tmp, made[0], "oxa-test-server-ca.crt"), lines
        assert server.returncode == 0, server.returncode
        assert os.listdir(tmp) == [], os.listdir(tmp)
    print("ok")


if __name__ == "__main__":
    main(sys.argv[1])
