"""Fixtures of the AWS suite: a fresh simulator per test, botocore clients for it, and our
aws_tool."""

import json
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sim"))

from aws import AwsSim  # noqa: E402

# botocore must read no profile or credentials of the machine.
os.environ["AWS_CONFIG_FILE"] = os.devnull
os.environ["AWS_SHARED_CREDENTIALS_FILE"] = os.devnull
for var in [v for v in os.environ if v.startswith("AWS_ENDPOINT_URL") or v in ("AWS_PROFILE", "AWS_REGION")]:
    del os.environ[var]

REGION = "eu-central-1"


@pytest.fixture
def sim():
    with AwsSim() as s:
        yield s


@pytest.fixture
def boto(sim):
    """boto(service, secret=None, region=REGION, retries=3): a botocore client of the simulator
    (`retries`: botocore's max_attempts, the tries after the first)."""
    import botocore.session
    from botocore.config import Config

    session = botocore.session.get_session()

    def make(service, secret=None, region=REGION, retries=3, access_key=None):
        return session.create_client(
            service, region_name=region, endpoint_url=sim.url,
            aws_access_key_id=access_key or sim.access_key,
            aws_secret_access_key=secret or sim.secret_key,
            config=Config(retries={"max_attempts": retries, "mode": "standard"},
                          s3={"addressing_style": "path"}, connect_timeout=5, read_timeout=30))
    return make


def aws_tool_path():
    build = os.environ.get("JORV_BUILD_DIR")
    if not build:
        pytest.skip("JORV_BUILD_DIR is not set")
    path = os.path.join(build, "lib", "aws", "aws_tool")
    if not os.access(path, os.X_OK):
        pytest.fail("aws_tool is not built: %s" % path)
    return path


@pytest.fixture
def tool(sim):
    """tool(op, args, env=None) runs `aws_tool call` against the simulator and returns its JSON."""
    path = aws_tool_path()

    def run(op, args=None, secret=None, region=REGION, extra_env=None):
        env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
        env.update(AWS_ACCESS_KEY_ID=sim.access_key, AWS_SECRET_ACCESS_KEY=secret or sim.secret_key,
                   AWS_REGION=region, AWS_ENDPOINT_URL=sim.url)
        env.update(extra_env or {})
        out = subprocess.run([path, "call", op, json.dumps(args or {})], env=env, capture_output=True,
                             text=True, timeout=60)
        assert out.returncode == 0, out.stderr
        return json.loads(out.stdout)
    return run
