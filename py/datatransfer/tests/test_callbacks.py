"""Callbacks on the reader thread against the interpreter lock, each in a child interpreter with a time
limit: a child that hangs fails the test."""
import pytest

from support import HERE, run_python

SCRIPT = f"import runpy, sys; sys.path.insert(0, {str(HERE)!r}); runpy.run_path({str(HERE / 'scenarios.py')!r}, run_name='__main__')"


@pytest.mark.parametrize("scenario", [
    "unregister",  # UnregisterSubscriber from the main thread while the callback waits for the lock
    "drop",  # the last reference dropped from the main thread likewise
    "unregister_inside_callback",  # refused with RuntimeError, reading goes on
    "drop_inside_callback",  # destroyed once the callback has returned
    "drop_inside_callback_with_logger",  # likewise, and its logger lives until then
    "errors_go_to_the_hook",  # a raising callback and a non-callable: sys.unraisablehook, reading goes on
    "exit_while_registered",  # the interpreter ends with a subscriber registered and samples coming
])
def test_callback_scenario_ends_in_time_with_status_zero(broker, monkeypatch, scenario):
    monkeypatch.setenv("MALLOC_PERTURB_", "85")  # freed memory is overwritten: a late use of it shows
    result = run_python(SCRIPT, 90, scenario, broker.uri)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "scenario done" in result.stdout, result.stdout + result.stderr
    assert "Fatal Python error" not in result.stderr
