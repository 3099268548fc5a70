"""PadTruncate and the padded matrix of encode_batch_padded (driven through the test
hook with hand-made ids and counts)."""
import numpy as np
import pytest

import quorvelin_rs as q


def test_repr_and_attributes():
    p = q.PadTruncate(0)
    assert repr(p) == ("PadTruncate(pad_id=0, max_length=None, pad_to_max_length=False, truncate=False, "
                       "pad_left=False, truncate_left=False, prefix=[], suffix=[])")
    p = q.PadTruncate(7, 12, True, True, True, True, [1, 2], (3,))
    assert repr(p) == ("PadTruncate(pad_id=7, max_length=12, pad_to_max_length=True, truncate=True, "
                       "pad_left=True, truncate_left=True, prefix=[1, 2], suffix=[3])")
    assert (p.pad_id, p.max_length, p.pad_to_max_length, p.truncate, p.pad_left, p.truncate_left,
            p.prefix, p.suffix) == (7, 12, True, True, True, True, [1, 2], [3])
    assert p.prefix is not p.prefix
    big = q.PadTruncate(4294967295, max_length=2**64 - 1, truncate=np.bool_(True))
    assert big.pad_id == 4294967295 and big.max_length == 2**64 - 1 and big.truncate is True


def test_frozen():
    p = q.PadTruncate(0)
    with pytest.raises(AttributeError):
        p.pad_id = 1
    with pytest.raises(AttributeError):
        p.anything = 1


def padded(hooks, ids, counts, parallel=True, **kwargs):
    return hooks._debug_batch(ids, counts, "padded", q.PadTruncate(**kwargs), parallel)


# Documents [7, 8, 9] and [5].
IDS, COUNTS = [7, 8, 9, 5], [3, 1]

MATRIX_CASES = [
    (dict(pad_id=0, prefix=[1], suffix=[2]), [[1, 7, 8, 9, 2], [1, 5, 2, 0, 0]], [5, 3]),
    (dict(pad_id=0, prefix=[1], suffix=[2], pad_left=True), [[1, 7, 8, 9, 2], [0, 0, 1, 5, 2]], [5, 3]),
    (dict(pad_id=0, prefix=[1], suffix=[2], truncate=True, max_length=4), [[1, 7, 8, 2], [1, 5, 2, 0]], [4, 3]),
    (dict(pad_id=0, prefix=[1], suffix=[2], truncate=True, max_length=4, truncate_left=True),
     [[1, 8, 9, 2], [1, 5, 2, 0]], [4, 3]),
    (dict(pad_id=9, pad_to_max_length=True, max_length=6), [[7, 8, 9, 9, 9, 9], [5, 9, 9, 9, 9, 9]], [3, 1]),
    (dict(pad_id=9, pad_to_max_length=True, max_length=6, pad_left=True),
     [[9, 9, 9, 7, 8, 9], [9, 9, 9, 9, 9, 5]], [3, 1]),
    # Without truncate and pad_to_max_length, max_length plays no part, even 0.
    (dict(pad_id=3, max_length=0), [[7, 8, 9], [5, 3, 3]], [3, 1]),
    # max_length equal to the special count leaves rows of specials only.
    (dict(pad_id=0, prefix=[1], suffix=[2], truncate=True, max_length=2), [[1, 2], [1, 2]], [2, 2]),
    # truncate_left without truncate changes nothing.
    (dict(pad_id=0, truncate_left=True), [[7, 8, 9], [5, 0, 0]], [3, 1]),
    (dict(pad_id=0, truncate=True, pad_to_max_length=True, max_length=2), [[7, 8], [5, 0]], [2, 1]),
]


@pytest.mark.parametrize("kwargs, rows, lengths", MATRIX_CASES, ids=range(len(MATRIX_CASES)))
@pytest.mark.parametrize("parallel", [True, False])
def test_matrix(hooks, kwargs, rows, lengths, parallel):
    matrix, lens = padded(hooks, IDS, COUNTS, parallel, **kwargs)
    assert matrix.dtype == np.uint32 and matrix.ndim == 2
    assert matrix.tolist() == rows
    assert lens.dtype == np.int64 and lens.tolist() == lengths


@pytest.mark.parametrize("kwargs, shape", [
    (dict(pad_id=0), (0, 0)),
    (dict(pad_id=5, pad_to_max_length=True, max_length=7), (0, 7)),
    (dict(pad_id=0, prefix=[1, 2]), (0, 0)),
])
def test_empty_batch(hooks, kwargs, shape):
    matrix, lens = padded(hooks, [], [], **kwargs)
    assert matrix.shape == shape and lens.shape == (0,)


def test_all_rows_empty(hooks):
    matrix, lens = padded(hooks, [], [0, 0, 0], pad_id=0)
    assert matrix.shape == (3, 0) and lens.tolist() == [0, 0, 0]


VALUE_ERRORS = [
    (dict(pad_id=0, truncate=True), "truncate requires max_length"),
    (dict(pad_id=0, truncate=True, pad_to_max_length=True), "truncate requires max_length"),
    (dict(pad_id=0, max_length=2, truncate=True, prefix=[1, 2, 3]),
     "max_length=2 leaves no room for the 3 special tokens added per sequence"),
    (dict(pad_id=0, pad_to_max_length=True), "pad_to_max_length requires max_length"),
    (dict(pad_id=0, pad_to_max_length=True, max_length=4),
     "a sequence is 5 ids long but padding to max_length=4 was requested without truncation; "
     "enable truncation or raise max_length"),
]


@pytest.mark.parametrize("kwargs, message", VALUE_ERRORS, ids=range(len(VALUE_ERRORS)))
def test_value_errors(hooks, kwargs, message):
    with pytest.raises(ValueError) as info:
        padded(hooks, [1, 2, 3, 4, 5], [5], **kwargs)
    assert str(info.value) == message


def test_truncation_checks_apply_to_empty_batches(hooks):
    with pytest.raises(ValueError, match="^truncate requires max_length$"):
        padded(hooks, [], [], pad_id=0, truncate=True)


@pytest.mark.parametrize("rows, max_length, error", [
    (2, 2**62, ValueError),        # rows x width x 4 overflows 64 bits
    (0, 2**64 - 1, ValueError),     # a width NumPy cannot represent, even with no rows
    (0, 2**61, ValueError),         # a row of 8 EiB: past NumPy's size cap, even with no rows
    (1, 2**61, ValueError),         # 8 EiB: past the largest NumPy array
    (1, 2**40, MemoryError),        # representable, but 4 TiB cannot be allocated
])
def test_impossible_sizes(hooks, rows, max_length, error):
    message = f"^a padded matrix of {rows} rows of width {max_length} is too large$" if error is ValueError else None
    with pytest.raises(error, match=message):
        padded(hooks, [], [0] * rows, pad_id=0, pad_to_max_length=True, max_length=max_length)
    with pytest.raises(error, match=message):
        padded(hooks, [], [0] * rows, pad_id=1, pad_to_max_length=True, max_length=max_length)


def test_parallel_matches_serial_on_many_rows(hooks):
    rng = np.random.default_rng(1)
    counts = rng.integers(0, 40, size=3000)
    ids = rng.integers(0, 2**32, size=int(counts.sum()), dtype=np.uint64)
    for kwargs in [dict(pad_id=0), dict(pad_id=77, prefix=[1], suffix=[2, 3], truncate=True, max_length=20,
                                        pad_left=True, truncate_left=True)]:
        a, la = padded(hooks, ids.tolist(), counts.tolist(), True, **kwargs)
        b, lb = padded(hooks, ids.tolist(), counts.tolist(), False, **kwargs)
        assert np.array_equal(a, b) and np.array_equal(la, lb)
        # Every row holds its document's ids where the rules put them.
        offsets = np.concatenate([[0], np.cumsum(counts)])
        for r in (0, 1, 2999):
            doc = ids[offsets[r]:offsets[r + 1]].tolist()
            if kwargs.get("truncate"):
                doc = doc[-17:] if len(doc) > 17 else doc
                row = [1] + doc + [2, 3]
                expect = [77] * (20 - len(row)) + row
            else:
                width = int(counts.max())
                expect = doc + [0] * (width - len(doc))
            assert a[r].tolist() == expect


def test_outputs_own_their_buffers(hooks):
    matrix, lens = padded(hooks, IDS, COUNTS, pad_id=0)
    assert matrix.flags.writeable and lens.flags.writeable
    assert not lens.flags.owndata and type(lens.base).__name__ == "OwnedBuffer"
    assert type(matrix.base.base).__name__ == "OwnedBuffer"
