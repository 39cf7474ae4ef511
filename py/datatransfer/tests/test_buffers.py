"""The objects Python programs hold images in, through a real broker: buffer objects written as their raw
bytes, samples too large for the ring refused aloud, and a sample's bytes read through the buffer
protocol."""
import array
import gc

import numpy as np
import pytest

import VyxDataTransfer as dt
from support import wait_until

IMAGE = np.add.outer(np.arange(240, dtype=np.uint16) * 7, np.arange(320, dtype=np.uint16) * 13)  # 2-D, C order
BASE = bytearray(range(256)) * 4

# (case, data given, data bytes due, metadata given, metadata bytes due); the bytes due of an array are those
# of its elements in row-major order, as `tobytes()` gives them.
WRITES = [
    ("numpy uint8", np.arange(3000, dtype=np.uint8), np.arange(3000, dtype=np.uint8).tobytes(),
     np.arange(16, dtype=np.uint8), bytes(range(16))),
    ("numpy uint16 low values", np.full((240, 320), 100, np.uint16).ravel(), b"d\0" * 76800,
     np.array([1, 2, 3], np.uint16), b"\1\0\2\0\3\0"),
    ("numpy uint16 high values", np.full((240, 320), 1000, np.uint16).ravel(), b"\xe8\x03" * 76800,
     np.array([1000], np.uint16), b"\xe8\x03"),
    ("numpy float32", np.linspace(-1, 1, 5000, dtype=np.float32),
     np.linspace(-1, 1, 5000, dtype=np.float32).tobytes(), np.float32([0.5, 2.0]), np.float32([0.5, 2.0]).tobytes()),
    ("numpy 2-D", IMAGE, IMAGE.tobytes(), IMAGE[:2, :8], IMAGE[:2, :8].tobytes()),
    ("numpy non-contiguous slice", IMAGE[::2, 1::3], np.ascontiguousarray(IMAGE[::2, 1::3]).tobytes(),
     IMAGE[0, ::40], np.ascontiguousarray(IMAGE[0, ::40]).tobytes()),
    ("numpy transposed", IMAGE.T, np.ascontiguousarray(IMAGE.T).tobytes(), IMAGE[:4, :4].T,
     np.ascontiguousarray(IMAGE[:4, :4].T).tobytes()),
    ("array.array('H')", array.array("H", range(40000, 60000)), array.array("H", range(40000, 60000)).tobytes(),
     array.array("H", [513, 65535]), b"\1\2\xff\xff"),
    ("bytes", bytes(BASE), bytes(BASE), b"meta\0data", b"meta\0data"),
    ("bytearray", bytearray(BASE), bytes(BASE), bytearray(b"m"), b"m"),
    ("memoryview", memoryview(BASE)[10:900], bytes(BASE[10:900]), memoryview(b"abcdef")[::2], b"ace"),
    ("list of int", [0, 1, 255, 128], bytes([0, 1, 255, 128]), [7] * 1024, b"\7" * 1024),
    ("numpy array of Python ints", np.array([1, 2, 255], dtype=object), b"\1\2\xff", np.array([9], dtype=object),
     b"\t"),
    ("tuple and range", (9, 8, 7), b"\t\x08\x07", range(250, 256), bytes(range(250, 256))),
    ("empty", np.zeros(0, np.uint16), b"", b"", b""),
]


class Pair:
    """A publisher and a subscriber of one stream at `broker`; the subscriber keeps every sample it reads."""

    def __init__(self, broker, stream, size, slots=8):
        self.publisher = dt.VyxDataPublisher(None)
        self.publisher.SetBufferSize(size, slots)
        assert self.publisher.RegisterPublisher(broker.uri, stream) == 1
        self.subscriber = dt.VyxDataSubscriber(None)
        assert self.subscriber.RegisterSubscriber(broker.uri, stream, reading_frequency=0) == 1
        self.samples = []
        self.connection = self.subscriber.connect(self._take)

    def _take(self):
        sample = self.subscriber.ReadData()
        if sample is not None:
            self.samples.append(sample)

    def send(self, sample_id, data, meta):
        """Writes and publishes one sample and waits until the subscriber has it."""
        expected = len(self.samples) + 1
        self.publisher.WriteData(sample_id, data, meta)
        self.publisher.PublishData()
        assert wait_until(lambda: len(self.samples) >= expected, 30), f"sample {sample_id} never arrived"
        return self.samples[-1]

    def close(self):
        self.connection.disconnect()
        assert self.subscriber.UnregisterSubscriber() == 1
        assert self.publisher.UnregisterPublisher() == 1


def test_write_data_takes_buffer_objects_as_their_raw_bytes_and_sequences_as_one_byte_each(broker):
    pair = Pair(broker, "rawbytes", IMAGE.nbytes)
    received = {}
    for sample_id, (case, data, data_due, meta, meta_due) in enumerate(WRITES):
        try:
            sample = pair.send(sample_id, data, meta)
        except TypeError as e:
            received[case] = f"TypeError: {str(e)[:60]}"
            continue
        got = (sample.sample_id, bytes(sample.data), bytes(sample.meta_data[:sample.meta_data_length]))
        received[case] = "ok" if got == (sample_id, data_due, meta_due) else \
            f"{len(got[1])} data bytes, {len(got[2])} metadata bytes where {len(data_due)} and {len(meta_due)} " \
            f"were given"
    pair.close()
    assert received == {case[0]: "ok" for case in WRITES}


def test_write_data_refuses_objects_that_are_neither_buffers_nor_byte_sequences(broker):
    pair = Pair(broker, "notbytes", 1024)
    for bad in ("text", [256], [-1], [1.5], np.array([1, "a"], dtype=object), 5):
        with pytest.raises(TypeError):
            pair.publisher.WriteData(1, bad, b"")
        with pytest.raises(TypeError):
            pair.publisher.WriteData(1, b"", bad)
    # Refused before anything reached the ring: the next sample is the first the subscriber sees.
    sample = pair.send(2, b"next", b"m")
    assert [(s.sample_id, bytes(s.data)) for s in pair.samples] == [(2, b"next")]
    pair.close()


def test_oversize_write_raises_value_error_and_leaves_the_ring_and_the_next_sample_untouched(broker):
    pair = Pair(broker, "oversize", 1000, slots=4)
    pair.send(1, bytearray([1]) * 1000, bytearray(b"first"))
    with pytest.raises(ValueError, match=r"data of 2000 bytes.*at most 1000"):
        pair.publisher.WriteData(2, bytearray([2]) * 2000, bytearray(b"second"))
    with pytest.raises(ValueError, match=r"meta data of 2000 bytes.*at most 1024"):
        pair.publisher.WriteData(3, bytearray(500), bytearray([3]) * 2000)
    pair.publisher.PublishData()  # nothing new was written: nothing to announce
    # Samples at the limits go through, in the slots that follow the first sample's, each exactly.
    for sample_id in range(4, 10):
        pair.send(sample_id, bytearray([sample_id]) * 1000, bytearray([sample_id]) * 1024)
    assert [s.sample_id for s in pair.samples] == [1] + list(range(4, 10))
    for s in pair.samples[1:]:
        assert bytes(s.data) == bytes([s.sample_id]) * 1000
        assert bytes(s.meta_data[:s.meta_data_length]) == bytes([s.sample_id]) * 1024
    statistics = pair.subscriber.get_statistics()
    assert (statistics.total_samples, statistics.total_bytes) == (7, 7000)
    pair.close()


def test_write_larger_than_the_registered_ring_raises_value_error_after_set_buffer_size_grew(broker):
    """The ring keeps the size it was registered with: a later SetBufferSize does not make room."""
    mib = 1 << 20
    image = np.add.outer(np.arange(4096, dtype=np.uint16), np.arange(4096, dtype=np.uint16))  # 32 MiB
    pair = Pair(broker, "grown", 16 * mib, slots=2)
    pair.publisher.SetBufferSize(32 * mib, 2)
    with pytest.raises(ValueError, match=rf"data of {32 * mib} bytes.*at most {16 * mib} bytes \(the ring's size"):
        pair.publisher.WriteData(1, image, b"m")
    pair.publisher.PublishData()  # nothing new was written: nothing to announce
    half = image[:2048]
    sample = pair.send(2, half, b"m")
    assert [s.sample_id for s in pair.samples] == [2]
    assert bytes(sample.data) == half.tobytes()
    pair.close()


def test_data_sample_exports_its_data_bytes_read_only_through_the_buffer_protocol(broker):
    pair = Pair(broker, "exported", 1 << 20, slots=4)
    image = IMAGE.copy()
    first = pair.send(0, bytearray(image.tobytes()), bytearray(b"m"))
    view = memoryview(first)
    assert (view.readonly, view.format, view.itemsize, view.nbytes) == (True, "B", 1, image.nbytes)
    assert bytes(view) == bytes(first.data) == image.tobytes()
    assert bytes(first) == image.tobytes()
    pixels = np.frombuffer(first, np.uint16).reshape(240, 320)
    assert not pixels.flags.writeable
    assert np.array_equal(pixels, image)
    with pytest.raises((BufferError, TypeError)):
        memoryview(first).cast("B")[0:1] = b"x"

    # The first sample's slot is written again by later samples; its bytes stay as they were read.
    for sample_id in range(1, 9):
        pair.send(sample_id, bytearray([sample_id]) * (1 << 20), bytearray())
    assert all(bytes(s) == bytes([s.sample_id]) * (1 << 20) for s in pair.samples[1:])
    pair.close()
    del pair
    gc.collect()
    # After the subscriber is gone: the kept views and new ones read the same bytes.
    assert np.array_equal(pixels, image) and bytes(view) == image.tobytes()
    assert np.array_equal(np.frombuffer(first, np.uint16).reshape(240, 320), image)

    # While a view holds its bytes the data cannot be replaced (they would be freed under the view).
    with pytest.raises(BufferError):
        first.data = [1, 2, 3]
    assert bytes(view) == image.tobytes()
    view.release()
    del pixels
    gc.collect()
    first.data = [1, 2, 3]
    assert bytes(first) == b"\1\2\3" and first.data == [1, 2, 3]

    made = dt.DataSample(7, 3, 5)
    assert bytes(made) == bytes(5) and len(memoryview(made)) == len(made.data)
    assert bytes(memoryview(dt.DataSample(1, 0, 0))) == b""


def test_reading_large_images_reuses_the_memory_of_samples_let_go(broker):
    """A reader of 4096 x 4096 16-bit images (and of half as large ones in the same ring) copies each into
    the memory of a sample it let go of, not into fresh memory, which costs a page fault per page."""
    import resource

    size = 4096 * 4096 * 2
    pages = size // resource.getpagesize()
    publisher = dt.VyxDataPublisher(None)
    publisher.SetBufferSize(size, 2)
    assert publisher.RegisterPublisher(broker.uri, "largeimages") == 1
    subscriber = dt.VyxDataSubscriber(None)
    assert subscriber.RegisterSubscriber(broker.uri, "largeimages", reading_frequency=0) == 1
    reads = []  # (sample id, the first and last pixel, page faults of the read)

    def take():
        before = resource.getrusage(resource.RUSAGE_THREAD).ru_minflt
        sample = subscriber.ReadData()
        faults = resource.getrusage(resource.RUSAGE_THREAD).ru_minflt - before
        if sample is not None:
            pixels = np.frombuffer(sample, np.uint16)
            reads.append((sample.sample_id, len(pixels), int(pixels[0]), int(pixels[-1]), faults))

    connection = subscriber.connect(take)
    images = [np.full(4096 * 4096 // (2 if n % 3 == 2 else 1), n, np.uint16) for n in range(6)]
    for n, image in enumerate(images):
        image[-1] = 1000 + n
        publisher.WriteData(n, image, b"")
        publisher.PublishData()
        assert wait_until(lambda: len(reads) > n, 30), f"image {n} never arrived"
    connection.disconnect()
    assert subscriber.UnregisterSubscriber() == 1
    assert publisher.UnregisterPublisher() == 1
    assert [r[:4] for r in reads] == [(n, len(image), n, 1000 + n) for n, image in enumerate(images)]
    assert [r[4] < pages // 8 for r in reads[1:]] == [True] * 5, f"page faults per read: {[r[4] for r in reads]}"


def anonymous_memory():
    """Bytes of the process's resident anonymous memory (RssAnon): the heap, where samples read are copied to;
    the rings, shared memory, are not counted."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) << 10
    raise AssertionError("no RssAnon in /proc/self/status")


@pytest.mark.parametrize("keep", ["samples", "numpy views"])
def test_a_kept_sample_costs_its_own_length_and_samples_let_go_still_lend_their_storage(broker, keep):
    """16 MiB images in a ring of 32 MiB slots: a program that keeps what it reads (the sample objects, or only
    numpy views of them) holds about 16 MiB per image, not a slot each; once it lets go of them, reading goes
    on in the storage of samples let go of, without fresh memory per read."""
    import resource

    mib = 1 << 20
    pages = 32 * mib // resource.getpagesize()
    publisher = dt.VyxDataPublisher(None)
    publisher.SetBufferSize(32 * mib, 2)
    stream = "kept" + keep.split()[-1]
    assert publisher.RegisterPublisher(broker.uri, stream) == 1
    subscriber = dt.VyxDataSubscriber(None)
    assert subscriber.RegisterSubscriber(broker.uri, stream, reading_frequency=0) == 1
    kept = []
    reads = []  # (sample id, page faults of the read)
    keeping = True

    def take():
        before = resource.getrusage(resource.RUSAGE_THREAD).ru_minflt
        sample = subscriber.ReadData()
        faults = resource.getrusage(resource.RUSAGE_THREAD).ru_minflt - before
        if sample is None:
            return
        reads.append((sample.sample_id, faults))
        if keeping:
            kept.append(sample if keep == "samples" else np.frombuffer(sample, np.uint16))

    images = [np.full(8 * mib, n, np.uint16) for n in range(2)]  # 16 MiB each, made before measuring

    def send(n):
        image = images[n % 2]
        image[0], image[-1] = n, 1000 + n
        publisher.WriteData(n, image, b"")
        publisher.PublishData()
        assert wait_until(lambda: len(reads) > n, 30), f"image {n} never arrived"

    connection = subscriber.connect(take)
    send(0)
    before = anonymous_memory()
    for n in range(1, 5):
        send(n)
    per_sample = (anonymous_memory() - before) / 4
    for n, item in enumerate(kept):
        pixels = np.frombuffer(item, np.uint16)
        assert (len(pixels), int(pixels[0]), int(pixels[1]), int(pixels[-2]), int(pixels[-1])) == \
            (8 * mib, n, n % 2, n % 2, 1000 + n), f"kept image {n}"
    # About 16 MiB; an AddressSanitizer build adds its shadow of the whole storage (an eighth of the slot) and
    # more. A slot each would be 32 MiB.
    assert 14 * mib < per_sample < 24 * mib, f"a kept 16 MiB sample holds {per_sample / mib:.1f} MiB"

    keeping = False
    kept.clear()
    for n in range(5, 10):
        send(n)
    connection.disconnect()
    assert subscriber.UnregisterSubscriber() == 1
    assert publisher.UnregisterPublisher() == 1
    # The first read after the kept samples were let go may fill out storage one of them had trimmed.
    faults = [f for _, f in reads[6:]]
    assert [f < pages // 8 for f in faults] == [True] * len(faults), f"page faults per read: {faults}"
