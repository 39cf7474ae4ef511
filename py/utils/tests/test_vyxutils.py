import datetime
import subprocess
import sys
import textwrap

import pytest

import VyxUtils


def test_new_statistics_record_is_at_the_epoch_in_local_time_with_empty_fields():
    s = VyxUtils.VyxStatistics()
    assert s.last_received == datetime.datetime.fromtimestamp(0)
    assert (s.last_received_str, s.originating_broker) == ("", "")
    assert (s.num_subscribers, s.total_samples, s.total_bytes, s.total_latency, s.queue_capacity) == (0,) * 5


def test_last_received_round_trips_local_time_with_microseconds():
    s = VyxUtils.VyxStatistics()
    when = datetime.datetime(2024, 5, 1, 12, 0, 0, 123456)
    s.last_received = when
    assert s.last_received == when
    s.last_received = datetime.date(2024, 5, 2)
    assert s.last_received == datetime.datetime(2024, 5, 2)
    with pytest.raises(TypeError):
        s.last_received = "2024-05-01"
    assert s.last_received == datetime.datetime(2024, 5, 2)


UTC = datetime.timezone.utc


@pytest.mark.parametrize("value", [
    datetime.datetime(9999, 12, 31),  # beyond the nanosecond count's range
    datetime.datetime(1, 1, 1),
    datetime.date(1000, 1, 1),
    datetime.datetime(2262, 4, 12, tzinfo=UTC),
    datetime.datetime(1677, 9, 21, tzinfo=UTC),
])
def test_last_received_refuses_a_time_the_record_cannot_hold_and_stays_unchanged(value):
    s = VyxUtils.VyxStatistics()
    kept = datetime.datetime(2024, 5, 1, 12, 0, 0, 5)
    s.last_received = kept
    with pytest.raises(OverflowError):
        s.last_received = value
    assert s.last_received == kept


@pytest.mark.parametrize("value", [
    datetime.datetime(2024, 5, 1, 12, 0, 0, 123456, tzinfo=UTC),
    datetime.datetime(2024, 5, 1, 12, 0, 0, 123456, tzinfo=datetime.timezone(datetime.timedelta(hours=5, minutes=30))),
    datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone(-datetime.timedelta(hours=11))),
    datetime.datetime(2262, 4, 11, 23, 47, 16, 854775, tzinfo=UTC),  # the last microsecond it holds
])
def test_last_received_takes_an_aware_time_as_the_same_instant(value):
    s = VyxUtils.VyxStatistics()
    s.last_received = value
    # Read back as naive local time, as every value of the record is.
    assert s.last_received == value.astimezone().replace(tzinfo=None)


@pytest.mark.parametrize("field, good, bad", [
    ("total_samples", 7, -1),
    ("total_bytes", 2**64 - 1, 2**64),
    ("total_latency", 3, 1.0),
    ("num_subscribers", 2, 1.5),
    ("num_subscribers", -2**31, 2**31),
    ("queue_capacity", 2**31 - 1, -2**31 - 1),
])
def test_integer_fields_refuse_floats_and_values_out_of_range_and_stay_unchanged(field, good, bad):
    s = VyxUtils.VyxStatistics()
    setattr(s, field, good)
    with pytest.raises(TypeError):
        setattr(s, field, bad)
    assert getattr(s, field) == good


def test_logger_refuses_a_missing_path_and_arguments_of_other_types():
    with pytest.raises(RuntimeError):
        VyxUtils.VyxLogger("refused", None)
    with pytest.raises(TypeError):
        VyxUtils.VyxLogger(42)


def test_logger_methods_write_through_the_system_logger():
    # In a process of its own: a collected logger shuts log4cplus down for the whole process.
    script = textwrap.dedent("""
        import VyxUtils
        log = VyxUtils.VyxLogger("pylog")
        log.Configure(module="PYPREFIX")
        log.LogInfo(log_msg="plain info")
        log.Write(severity=3, message="written warning")
        log.SetLogLevel(log_level=4)
        log.LogWarn("hidden warning")
        log.LogError("shown error")
        VyxUtils.vyxRegisterMetaTypes()
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert "plain info" in out.stdout
    assert "PYPREFIX - written warning" in out.stdout
    assert "shown error" in out.stdout
    assert "hidden warning" not in out.stdout
