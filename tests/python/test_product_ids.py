"""Product ID lists of a virtual bench, read by the library: the same table every front
end reads (tests/data/product_ids.tsv), and the list forms only Python has."""

from pathlib import Path

import pytest

import kestrum

TABLE = Path(__file__).resolve().parents[1] / "data" / "product_ids.tsv"


def table_rows():
    """(TEXT, verdict, IDs or message part) per case line; TEXT keeps its blanks."""
    rows = []
    for number, line in enumerate(TABLE.read_text().split("\n"), 1):
        if not line or line.startswith("#"):
            continue
        text, verdict, expected = line.split("\t")
        name = text if len(text) <= 20 else f"{text[:16]}...({text.count(',') + 1} IDs)"
        rows.append(pytest.param(text, verdict, expected, id=f"line{number}:{name}"))
    return rows


@pytest.mark.parametrize("text, verdict, expected", table_rows())
def test_every_row_of_the_shared_table(text, verdict, expected):
    if verdict == "ok":
        with kestrum.Bench(simulate=text) as bench:
            assert bench.simulated == [int(pid, 16) for pid in expected.split(",")]
    else:
        assert verdict == "error"
        with pytest.raises(kestrum.ArgumentError) as raised:
            kestrum.Bench(simulate=text).close()  # opened by mistake: closed for the next test
        assert expected in str(raised.value)


@pytest.mark.parametrize("simulate, simulated", [
    ([0x261, "289"], [0x261, 0x289]),
    (("0x28F", 0x261), [0x28F, 0x261]),
    ("289,261", [0x289, 0x261]),
])
def test_a_list_or_a_comma_separated_str(simulate, simulated):
    with kestrum.Bench(simulate=simulate) as bench:
        assert bench.simulated == simulated
        bench.module(simulated[-1]).high(1)
        assert bench.virtual(simulated[-1]).outputs() == 0x01


@pytest.mark.parametrize("simulate, message", [
    ([], "simulate needs at least one product ID"),
    (["261,289"], "'261,289' is not a product ID"),
    ([0x261, 0x261], "'0x261' is listed twice; each product ID names one module"),
    ([0x261, " 289"], "' 289' is not a product ID"),
    ([0x261, -1], "-1 is not a product ID"),
    ([0x261, None], "None is not a product ID"),
    (0x261, "609 is not a list of product IDs"),
    ([0x1000 + n for n in range(257)], "more than 256 modules; at most 256 can be simulated"),
])
def test_lists_refused_with_the_librarys_message(simulate, message):
    with pytest.raises(kestrum.ArgumentError) as raised:
        kestrum.Bench(simulate=simulate).close()
    assert str(raised.value).startswith(message)
