"""corald's start-up as far as the frame layer needs it."""
import os
import subprocess

import netns
from conftest import CORALD


def test_corald_refuses_to_start_without_a_key(tmp_path):
    with netns.NetPair() as net:
        for key_line in ("", 'hmac_key = ""\n'):
            conf = tmp_path / "corald.conf"
            conf.write_text("bind_interface = %s\n%spid_file = %s/p.pid\nwork_directory = %s\n" % (
                net.ifname("a"), key_line, tmp_path, tmp_path))
            log = tmp_path / "corald.log"
            with open(log, "w") as out:
                p = net.popen("a", [CORALD, "-d", "-C", str(conf)], stdout=out, stderr=subprocess.STDOUT)
                assert p.wait(10) == 1
            assert "hmac_key is not set" in log.read_text()
