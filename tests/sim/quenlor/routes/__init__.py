"""Route modules of the simulated controller: every module here is imported at start."""
