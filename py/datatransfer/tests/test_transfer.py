"""Samples through a real broker: Python to Python, Python to the C++ end-to-end programs and back."""
import threading
import time

import pytest

import VyxDataTransfer as dt
import VyxUtils
from support import BIN, Process, check_sample, sample_data, sample_meta, wait_until

SIZES = [1024, 65536, 1 << 20, 4 << 20]
N = 8


def publish(publisher, count, sizes=SIZES, pause=0.03):
    for i in range(count):
        length = sizes[i % len(sizes)]
        publisher.WriteData(i, bytearray(sample_data(i, length)), bytearray(sample_meta(i, length)))
        publisher.PublishData()
        time.sleep(pause)


def make_publisher(uri, stream, checksum, logger=None):
    publisher = dt.VyxDataPublisher(logger)
    publisher.SetBufferSize(max(SIZES), N)
    publisher.set_topic_id(2)
    assert publisher.RegisterPublisher(uri, stream, compute_checksum=checksum) == 1
    assert publisher.get_connected_to_broker()
    return publisher


@pytest.mark.parametrize("checksum", [False, True], ids=["plain", "checksum"])
@pytest.mark.parametrize("reading", ["callback", "ReadData"])
def test_python_publisher_to_python_subscriber_every_sample_in_order_with_exact_bytes(broker, checksum, reading):
    stream = f"py{reading}{int(checksum)}"
    logger = VyxUtils.VyxLogger("pytransfer")
    logger.SetLogLevel(3)
    publisher = make_publisher(broker.uri, stream, checksum, logger)
    subscriber = dt.VyxDataSubscriber(logger)
    assert subscriber.RegisterSubscriber(broker.uri, stream, reading_frequency=2) == 1
    verdicts = []

    def take(sample):
        if sample is not None:
            verdicts.append(check_sample(sample, len(verdicts)))

    if reading == "callback":
        connection = subscriber.connect(lambda: take(subscriber.ReadData()))
        publish(publisher, N)
        assert wait_until(lambda: len(verdicts) >= N, 60)
        connection.disconnect()
    else:
        # Read from the program's own thread while the samples come in.
        writer = threading.Thread(target=publish, args=(publisher, N))
        writer.start()
        wait_until(lambda: take(subscriber.ReadData()) or len(verdicts) >= N, 60, step=0.005)
        writer.join()
    assert verdicts == [""] * N

    statistics = subscriber.get_statistics()
    assert isinstance(statistics, VyxUtils.VyxStatistics)
    assert (statistics.total_samples, statistics.total_bytes) == (N, sum(SIZES) * N // len(SIZES))
    assert (statistics.num_subscribers, statistics.queue_capacity) == (1, N)
    assert statistics.originating_broker.startswith("wsn.rr://")
    assert subscriber.UnregisterSubscriber() == 1
    assert publisher.UnregisterPublisher() == 1


@pytest.mark.parametrize("checksum", [False, True], ids=["plain", "checksum"])
def test_python_publisher_to_cpp_subscriber(broker, checksum):
    stream = f"pycpp{int(checksum)}"
    publisher = make_publisher(broker.uri, stream, checksum)
    subscriber = Process([str(BIN / "vyx-e2e-subscriber"), "--broker", broker.uri, "--stream", stream,
                          "--count", str(N), "--timeout-s", "90"])
    assert subscriber.wait_for_line("registered", 40), subscriber.output()
    publish(publisher, N)
    assert subscriber.wait(120) == 0, subscriber.output()
    for i, length in enumerate(SIZES * (N // len(SIZES))):
        assert f"sample {i} {length} ok" in subscriber.lines, subscriber.output()
    assert not [line for line in subscriber.lines if "BAD" in line]


@pytest.mark.parametrize("checksum", [False, True], ids=["plain", "checksum"])
def test_cpp_publisher_to_python_subscriber(broker, config, checksum):
    stream = f"cpppy{int(checksum)}"
    go = config / f"go-{stream}"
    args = [str(BIN / "vyx-e2e-publisher"), "--broker", broker.uri, "--stream", stream, "--sizes",
            ",".join(map(str, SIZES)), "--count", str(N), "--slots", str(N), "--interval-ms", "30",
            "--go-file", str(go), "--linger"] + (["--checksum"] if checksum else [])
    publisher = Process(args)
    assert publisher.wait_for_line("registered", 30), publisher.output()
    subscriber = dt.VyxDataSubscriber(None)
    assert subscriber.RegisterSubscriber(broker.uri, stream) == 1
    verdicts = []
    connection = subscriber.connect(lambda: verdicts.append(check_sample(subscriber.ReadData(), len(verdicts))))
    go.write_text("go\n")
    assert wait_until(lambda: len(verdicts) >= N, 90), publisher.output()
    connection.disconnect()
    assert verdicts == [""] * N
    assert subscriber.UnregisterSubscriber() == 1
    assert publisher.stop() == 0, publisher.output()


def test_connect_before_registration_and_five_int_lengths_above_one_are_refused(broker):
    subscriber = dt.VyxDataSubscriber(None)
    assert subscriber.ReadData() is None
    with pytest.raises(RuntimeError):
        subscriber.connect(lambda: None)
    # A registration that fails (no publisher of the stream) leaves it refused.
    assert subscriber.RegisterSubscriber(broker.uri, "nopublisher") != 1
    with pytest.raises(RuntimeError):
        subscriber.connect(lambda: None)

    publisher = dt.VyxDataPublisher(None)
    publisher.WriteData(1, [1, 2], [3])  # not registered: nothing happens
    for data_length, meta_length in [(2, 0), (0, 2), (-1, 0), (0, 1024)]:
        with pytest.raises(ValueError):
            publisher.WriteData(1, 7, data_length, 8, meta_length)
    publisher.WriteData(1, 7, 1, 8, 0)
    with pytest.raises(TypeError):
        publisher.WriteData(1, 256, 1, 8, 1)


def test_five_int_sample_arrives_with_its_single_byte(broker):
    publisher = dt.VyxDataPublisher(None)
    publisher.SetBufferSize(max_data_sample_size=16, number_of_samples=4)
    assert publisher.RegisterPublisher(data_stream_identifier="single", broker_uri=broker.uri) == 1
    subscriber = dt.VyxDataSubscriber(None)
    assert subscriber.RegisterSubscriber(broker.uri, "single", "", 2) == 1
    got = []
    connection = subscriber.connect(lambda: got.append(subscriber.ReadData()))
    publisher.WriteData(5, 0xAB, 1, 0x3C, 1)
    publisher.PublishData()
    assert wait_until(lambda: got, 30)
    connection.disconnect()
    sample = got[0]
    assert (sample.sample_id, sample.data[0], sample.meta_data_length, sample.meta_data[0]) == (5, 0xAB, 1, 0x3C)
    subscriber.UnregisterSubscriber()


def test_refused_second_registration_keeps_the_subscriber_connected(broker):
    publisher = dt.VyxDataPublisher(None)
    publisher.SetBufferSize(1024, 4)
    assert publisher.RegisterPublisher(broker.uri, "again") == 1
    subscriber = dt.VyxDataSubscriber(None)
    assert subscriber.RegisterSubscriber(broker.uri, "again", "", 2) == 1
    assert subscriber.RegisterSubscriber(broker.uri, "again", "", 2) == -1  # already registered
    got = []
    connection = subscriber.connect(lambda: got.append(subscriber.ReadData()))
    publisher.WriteData(3, [7, 8, 9], [1])
    publisher.PublishData()
    assert wait_until(lambda: got, 30)
    connection.disconnect()
    assert (got[0].sample_id, got[0].data) == (3, [7, 8, 9])
    assert subscriber.UnregisterSubscriber() == 1
    assert publisher.UnregisterPublisher() == 1


@pytest.mark.parametrize("uri", ["tcp://localhost:5001", "http://127.0.0.1:80/broker", "opcua.rr://127.0.0.1:1",
                                 "localhost:5001"])
def test_registrations_refuse_a_broker_uri_of_a_scheme_no_broker_serves_with_minus_one(config, uri):
    """As every other bad broker URI: -1 (and a line saying why), not an exception."""
    publisher = dt.VyxDataPublisher(None)
    publisher.SetBufferSize(1024, 4)
    subscriber = dt.VyxDataSubscriber(None)
    codes = (publisher.RegisterPublisher(uri, "scheme"), subscriber.RegisterSubscriber(uri, "scheme"),
             subscriber.RegisterSubscriber("wsn.rr://127.0.0.1:1", "scheme", uri))
    assert codes == (-1, -1, -1)
