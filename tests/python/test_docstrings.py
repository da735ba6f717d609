"""The examples in the package's docstrings run as shown, against the virtual module. An
example that is only an illustration marks its lines `# doctest: +SKIP` and says so."""

import doctest
import importlib
import pkgutil

import pytest

import kestrum

MODULES = sorted(["kestrum"] + [f"kestrum.{m.name}" for m in pkgutil.iter_modules(kestrum.__path__)])


def examples(name):
    module = importlib.import_module(name)
    return [t for t in doctest.DocTestFinder().find(module, name) if t.examples]


def test_the_package_has_examples_that_run():
    assert sum(len(examples(name)) for name in MODULES) >= 3, "the docstrings lost their examples"


@pytest.mark.parametrize("name", MODULES)
def test_the_docstring_examples_run_as_shown(name):
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    failures = []
    for test in examples(name):
        result = runner.run(test, out=failures.append)
        assert result.failed == 0 or failures, test.name
    assert not failures, "".join(failures)
