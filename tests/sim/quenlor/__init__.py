"""Simulated cluster controller (see README.md)."""

from .server import (Fault, QuenlorSim, Reply, SESSION_COOKIE, error_body, route,  # noqa: F401
                     state_defaults)
from .client import SimClient, spawn  # noqa: F401
