"""kestrum.labgrid: attributes refused when a target is made, one bench shared by every
driver of the process and released with the last, the labgrid guide's environment file, and the
package without labgrid."""

import json
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from labgrid import Environment
from labgrid.exceptions import InvalidConfigError

import kestrum

pytest_plugins = ["pytester"]

ROOT = Path(__file__).resolve().parents[2]
ENV_FILE = ROOT / "examples" / "labgrid" / "env.yaml"


@pytest.fixture
def make_target(tmp_path):
    """make_target(resources, drivers): the target "main" of an environment file with
    these YAML blocks; every environment made is cleaned up after the test."""
    made = []

    def make(resources, drivers="", name="env.yaml"):
        path = tmp_path / name
        path.write_text("targets:\n  main:\n    resources:\n" + textwrap.indent(textwrap.dedent(resources), " " * 6) +
                        "    drivers:\n" + textwrap.indent(textwrap.dedent(drivers).rstrip("\n") + "\n" if drivers else "[]\n", " " * 6) +
                        "imports:\n  - kestrum.labgrid\n")
        env = Environment(str(path))
        made.append(env)
        return env.get_target()

    yield make
    for env in made:
        env.cleanup()


VIRTUAL_261 = "KestrumModule: {product_id: '261', simulate: true, wiring: loopback}\n"


def bench_is_free():
    """True when a bench can open, i.e. kestrum.labgrid holds none."""
    try:
        kestrum.Bench(simulate=[0x261]).close()
        return True
    except kestrum.StateError:
        return False


@pytest.mark.parametrize("resources, drivers, message", [
    (VIRTUAL_261, "- KestrumOutputDriver: {name: out0, output: 0}",
     "KestrumOutputDriver (target main, name out0): output 0 is out of range: outputs are 1 to 4"),
    (VIRTUAL_261, "- KestrumOutputDriver: {name: out5, output: 5}", "output 5 is out of range: outputs are 1 to 4"),
    (VIRTUAL_261, "- KestrumOutputDriver: {output: '1'}", "output '1' is out of range"),
    (VIRTUAL_261, "- KestrumOutputDriver: {output: true}", "output True is out of range"),
    (VIRTUAL_261, "- KestrumInputDriver: {line: 8}",
     "KestrumInputDriver (target main): line 8 is out of range: input lines are 0 to 7"),
    (VIRTUAL_261, "- KestrumInputDriver: {line: -1}", "line -1 is out of range: input lines are 0 to 7"),
    ("KestrumModule: {product_id: '2x9', simulate: true}\n", "",
     "KestrumModule (target main): product_id: '2x9' is not a product ID"),
    ("KestrumModule: {product_id: '0x10000'}\n", "", "product_id: "),
    ("KestrumModule: {product_id: '261', simulate: maybe}\n", "", "simulate is true or false, not 'maybe'"),
    ("KestrumModule: {product_id: '261', wiring: crossed}\n", "", "wiring is loopback (output N to input line N-1), not 'crossed'"),
    ("KestrumModule: {product_id: '261', serial: 5}\n", "", "serial is the string the module reports"),
])
def test_bad_attributes_are_refused_when_the_target_is_made(make_target, resources, drivers, message):
    with pytest.raises(kestrum.ArgumentError) as refused:
        make_target(resources, drivers)
    assert message in str(refused.value)


@pytest.mark.parametrize("resources", [
    "KestrumModule: {simulate: true}\n",
    VIRTUAL_261 + "KestrumOutputDriver: {}\n",
])
def test_a_missing_attribute_is_labgrids_config_error(make_target, resources):
    resource, _, driver = resources.partition("KestrumOutputDriver")
    with pytest.raises(InvalidConfigError):
        make_target(resource, f"- KestrumOutputDriver{driver}" if driver else "")


@pytest.mark.parametrize("written, product_id, serial, simulate", [
    ("{product_id: '261', simulate: true}", 0x261, None, True),
    ("{product_id: 0x26a, simulate: 'true', serial: ''}", 0x26A, None, True),
    ("{product_id: '0x289', simulate: '0', serial: LAB-7}", 0x289, "LAB-7", False),
    ("{product_id: '28F'}", 0x28F, None, False),
])
def test_attributes_as_written_by_hand_and_by_templates(make_target, written, product_id, serial, simulate):
    target = make_target(f"KestrumModule: {written}\n")
    resource = target.get_resource("KestrumModule", wait_avail=False)
    assert (resource.product_id, resource.serial, resource.simulate) == (product_id, serial, simulate)


@pytest.mark.parametrize("high, low", [(0, 0.1), (0.1, 1.6), (0.25, 0.1), (True, 0.1), ("0.5", 0.5)])
def test_blink_times_outside_the_modules_are_refused(make_target, high, low):
    target = make_target(VIRTUAL_261, "- KestrumOutputDriver: {output: 1}\n")
    driver = target.get_driver("KestrumOutputDriver")
    with pytest.raises(kestrum.ArgumentError, match=r"0\.1 to 1\.5 s in steps of 0\.1 s"):
        driver.blink(high, low)


def test_the_drivers_share_one_bench_and_the_last_one_deactivated_releases_it(make_target, tmp_path):
    target = make_target(VIRTUAL_261, """\
        - KestrumOutputDriver: {name: out1, output: 1}
        - KestrumInputDriver: {name: in0, line: 0}
        """)
    out1 = target.get_driver("KestrumOutputDriver", name="out1")
    in0 = target.get_driver("KestrumInputDriver", name="in0")
    assert out1.bench is in0.bench and out1.device is in0.device
    assert not bench_is_free()
    trace = tmp_path / "trace.jsonl"
    out1.bench.start_trace(jsonl=trace)
    out1.set(True)
    target.deactivate(out1)
    assert in0.get() is True  # the bench is still open for the other driver
    target.deactivate(in0)
    assert bench_is_free()
    events = [json.loads(line) for line in trace.read_text().splitlines()]
    commands = [e["command"] for e in events if e.get("pid") == 0x261 and e.get("command", "").startswith("output ")]
    assert commands == ["output 1 high"] + [f"output {n} low" for n in (1, 2, 3, 4)]  # closing drove them low
    target.activate(out1)  # activated again: a new bench
    target.activate(in0)
    out1.set(True)
    assert in0.get() is True


def test_two_modules_of_one_target_are_on_one_bench_and_kept_apart(make_target):
    target = make_target("""\
        - KestrumModule: {name: a, product_id: '261', simulate: true, wiring: loopback}
        - KestrumModule: {name: b, product_id: '289', simulate: true, serial: LAB-7, wiring: loopback}
        """, """\
        - KestrumOutputDriver: {name: a1, output: 1, bindings: {module: a}}
        - KestrumOutputDriver: {name: b1, output: 1, bindings: {module: b}}
        - KestrumInputDriver: {name: b0, line: 0, bindings: {module: b}}
        """)
    a1, b1, b0 = (target.get_driver("KestrumOutputDriver", name="a1"), target.get_driver("KestrumOutputDriver", name="b1"),
                  target.get_driver("KestrumInputDriver", name="b0"))
    a1.set(True)
    assert (a1.get(), b1.get(), b0.get()) == (True, False, False)
    b1.set(True)
    assert b0.get() is True
    assert {(m.pid, m.serial) for m in a1.bench.modules()} >= {(0x261, "V0261A"), (0x289, "LAB-7")}


def test_an_output_driver_reads_its_outputs_status_bit_not_an_input_line(make_target):
    # Not wired: the input lines say nothing about the outputs, and read otherwise.
    target = make_target("KestrumModule: {product_id: '261', simulate: true}\n",
                         "".join(f"- KestrumOutputDriver: {{name: out{n}, output: {n}}}\n" for n in range(1, 5)))
    outputs = [target.get_driver("KestrumOutputDriver", name=f"out{n}") for n in range(1, 5)]
    outputs[0].bench.virtual(0x261).set_inputs(0x0D)
    outputs[1].set(True)
    assert [output.get() for output in outputs] == [False, True, False, False]
    outputs[3].set(True)
    outputs[1].set(False)
    assert [output.get() for output in outputs] == [False, False, False, True]


def test_an_input_driver_reads_its_own_line(make_target):
    target = make_target("KestrumModule: {product_id: '261', simulate: true}\n",
                         "".join(f"- KestrumInputDriver: {{name: in{n}, line: {n}}}\n" for n in range(8)))
    lines = [target.get_driver("KestrumInputDriver", name=f"in{n}") for n in range(8)]
    lines[0].bench.virtual(0x261).set_inputs(0xA5)
    assert [line.get() for line in lines] == [bool(0xA5 >> n & 1) for n in range(8)]


@pytest.mark.parametrize("resource, error, message", [
    ("KestrumModule: {product_id: '0x300', simulate: true}\n", kestrum.ArgumentError,
     "KestrumOutputDriver (target main): 0x300 is not a module's product ID (modules have 0x261 to 0x26F and "
     "0x281 to 0x28F)"),
    ("KestrumModule: {product_id: 261, simulate: true}\n", kestrum.ArgumentError,
     "0x105 is not a module's product ID (modules have 0x261 to 0x26F and 0x281 to 0x28F); product_id 261 was "
     "written as a decimal number: write it as the module list does, in quotes (\"261\"), or in hexadecimal (0x261)"),
    ("KestrumModule: {product_id: '261', serial: LAB-7}\n", kestrum.DeviceNotFoundError,
     "KestrumOutputDriver (target main): search on module 261: module 261 with serial LAB-7 not found"),
])
def test_a_module_that_cannot_be_used_fails_its_activation_and_leaves_no_bench(make_target, resource, error, message):
    target = make_target(resource, "- KestrumOutputDriver: {output: 1}\n")
    with pytest.raises(error, match=re.escape(message)):
        target.get_driver("KestrumOutputDriver")
    assert bench_is_free()


def test_virtual_and_real_modules_do_not_mix_in_one_process(make_target):
    target = make_target("""\
        - KestrumModule: {name: virtual, product_id: '261', simulate: true}
        - KestrumModule: {name: real, product_id: '289'}
        """, """\
        - KestrumOutputDriver: {name: v, output: 1, bindings: {module: virtual}}
        - KestrumOutputDriver: {name: r, output: 1, bindings: {module: real}}
        """)
    target.get_driver("KestrumOutputDriver", name="v")
    with pytest.raises(kestrum.StateError, match="one process has one bench"):
        target.get_driver("KestrumOutputDriver", name="r")


def test_a_module_made_after_the_virtual_bench_opened_is_refused_by_name(make_target):
    first = make_target(VIRTUAL_261, "- KestrumOutputDriver: {output: 1}\n", name="first.yaml")
    first.get_driver("KestrumOutputDriver")
    late = make_target("KestrumModule: {product_id: '0x2AB', simulate: true}\n", "- KestrumOutputDriver: {output: 1}\n",
                       name="late.yaml")
    with pytest.raises(kestrum.StateError, match="virtual module 2AB was created after the process's virtual bench opened"):
        late.get_driver("KestrumOutputDriver")


def test_the_kestrum_plugins_bench_and_labgrids_in_one_run_are_refused_clearly(pytester):
    pytester.makepyfile(test_both="""
        def test_both(kestrum_module, target):
            target.get_driver("KestrumOutputDriver")
        """)
    env = pytester.path / "env.yaml"
    env.write_text("targets:\n  main:\n    resources:\n      KestrumModule: {product_id: '261', simulate: true}\n"
                   "    drivers:\n      KestrumOutputDriver: {output: 1}\nimports: [kestrum.labgrid]\n")
    result = pytester.runpytest_subprocess("-p", "kestrum.pytest_plugin", "-p", "no:cacheprovider",
                                           "--kestrum-simulate=261", f"--lg-env={env}")
    result.assert_outcomes(failed=1)
    result.stdout.fnmatch_lines(["*StateError: KestrumOutputDriver (target main): opening the virtual modules: a bench is open already*"
                                 "one process has one bench*"])


def test_both_plugins_offer_their_options_in_one_run(pytester):
    result = pytester.runpytest_subprocess("-p", "kestrum.pytest_plugin", "-p", "no:cacheprovider", "--help")
    assert result.ret == 0
    for option in ("--lg-env=LG_ENV", "--kestrum-simulate=LIST"):
        result.stdout.fnmatch_lines([f"*{option}*"])


@pytest.mark.parametrize("name", ["env.yaml", "remote.yaml"])  # remote.yaml: tested by scripts/lab.sh
def test_the_guide_shows_the_environment_file_that_is_tested(name):
    guide = (ROOT / "docs" / "labgrid.md").read_text()
    shown = re.search(rf"^<!-- examples/labgrid/{re.escape(name)} -->\n```yaml\n(.*?)^```$", guide, re.M | re.S)
    assert shown, f"docs/labgrid.md shows no block marked <!-- examples/labgrid/{name} -->"
    assert shown.group(1) == (ENV_FILE.parent / name).read_text()


def test_the_package_imports_without_labgrid_and_kestrum_labgrid_says_what_it_needs():
    code = textwrap.dedent("""
        import sys
        sys.modules["labgrid"] = None  # as if labgrid were not installed
        import kestrum, kestrum.pytest_plugin
        print(kestrum.Bench.__name__)
        try:
            import kestrum.labgrid
        except ImportError as error:
            print(error)
        """)
    run = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = run.stdout.splitlines()
    assert run.returncode == 0 and lines[0] == "Bench", run.stdout
    assert lines[1].startswith("kestrum.labgrid needs labgrid (Debian: python3-labgrid): "), run.stdout


@pytest.mark.parametrize("labgrid_has_it", [False, True])
def test_the_input_driver_is_a_digital_input_where_labgrid_has_the_protocol(labgrid_has_it):
    code = textwrap.dedent(f"""
        import abc
        import labgrid.protocol
        if {labgrid_has_it}:  # as a labgrid with digital inputs declares them
            class DigitalInputProtocol(abc.ABC):
                @abc.abstractmethod
                def get(self):
                    raise NotImplementedError
            labgrid.protocol.DigitalInputProtocol = DigitalInputProtocol
        import kestrum.labgrid
        protocol = getattr(labgrid.protocol, "DigitalInputProtocol", None)
        print(protocol is not None and issubclass(kestrum.labgrid.KestrumInputDriver, protocol))
        """)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert run.returncode == 0 and run.stdout == f"{labgrid_has_it}\n", run.stderr
