"""A simulator of the AWS calls the management server makes: EC2, IAM, STS, Service Quotas, S3."""

from .server import AwsSim  # noqa: F401
from .client import SimClient, spawn  # noqa: F401
