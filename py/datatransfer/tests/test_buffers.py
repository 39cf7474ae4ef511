"""The objects Python programs hold images in, through a real broker: a sample's bytes read through the
buffer protocol."""
import gc

import numpy as np
import pytest

import VyxDataTransfer as dt
from support import wait_until

IMAGE = np.add.outer(np.arange(240, dtype=np.uint16) * 7, np.arange(320, dtype=np.uint16) * 13)  # 2-D, C order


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
