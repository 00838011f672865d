// written by each test
