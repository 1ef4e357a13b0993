"""The end-to-end tests as CTest sees them: one CTest test per test method.

  runner.py list MODULE...   prints the id of every test in the modules
  runner.py run TEST_ID      runs one test; exit status 77 when it was
                             skipped, so that CTest reports it as skipped
                             with the reason in its output, not as passed
"""

import sys
import unittest

SKIPPED = 77


def test_ids(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from test_ids(test)
        else:
            yield test.id()


def list_tests(modules):
    loader = unittest.defaultTestLoader
    ids = [test_id for module in modules for test_id in test_ids(loader.loadTestsFromName(module))]
    if loader.errors:
        print("\n".join(loader.errors), file=sys.stderr)
        return 1
    print("\n".join(ids))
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
