int fixture_entry(void) { return 1; }
