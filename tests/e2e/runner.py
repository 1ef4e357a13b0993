"""The end-to-end tests as CTest sees them: one CTest test per test method.

  runner.py list MODULE...   prints the id of every test in the modules with
                             its expected seconds (a test class's
                             expected_seconds, else 10), so that CTest
                             starts the longest first
  runner.py run TEST_ID      runs one test; exit status 77 when it was
                             skipped, so that CTest reports it as skipped
                             with the reason in its output, not as passed
"""

import sys
import unittest

SKIPPED = 77
DEFAULT_SECONDS = 10


def tests_of(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from tests_of(test)
        else:
            yield test


def list_tests(modules):
    loader = unittest.defaultTestLoader
    tests = [test for module in modules for test in tests_of(loader.loadTestsFromName(module))]
    if loader.errors:
        print("\n".join(loader.errors), file=sys.stderr)
        return 1
    for test in tests:
        print(test.id(), getattr(test, "expected_seconds", DEFAULT_SECONDS))
    return 0


def run_test(test_id):
    suite = unittest.defaultTestLoader.loadTestsFromName(test_id)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.testsRun == 0:
        print(f"no test named {test_id}", file=sys.stderr)
        return 1
    return SKIPPED if len(result.skipped) == result.testsRun else 0


def main(argv):
    if len(argv) >= 2 and argv[0] == "list":
        return list_tests(argv[1:])
    if len(argv) == 2 and argv[0] == "run":
        return run_test(argv[1])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
