# Types of the quorvelin_rs extension module, for type checkers and editors (the module
# itself carries only text signatures). docs/api.md describes each name;
# tests/python/test_stub.py holds this file to the module's names and signatures.
import os
from collections.abc import Iterator, Sequence
from typing import Literal, Self, TypeAlias, final

# awkward is optional at run time and ships no types of its own: the ignore keeps a check
# from failing where it is missing or untyped (mypy then takes awkward.Array as Any), and
# a checker that reads awkward's source keeps the class.
import awkward  # type: ignore[import]
import numpy as np
import numpy.typing as npt
from typing_extensions import disjoint_base

__all__ = [
    "SpecialTokenFound",
    "train_bpe",
    "FileSource",
    "TextFileSource",
    "JsonlFileSource",
    "PretokenizerIter",
    "_SubstringMatcher",
    "_WrapTruncate",
    "PadTruncate",
    "BPETokenizer",
    "SentencePieceTokenizer",
    "pretokenizer",
    "pretokenized_counts",
    "load_hf_json",
]

_Path: TypeAlias = str | os.PathLike[str]
# A batch: a sequence of str or of bytes (not mixed; a list, a tuple, a NumPy array of
# strings, bytestrings or objects, a pandas Series), or an awkward array of strings or
# bytestrings.
_Batch: TypeAlias = (
    Sequence[str] | Sequence[bytes] | npt.NDArray[np.str_ | np.bytes_ | np.object_] | awkward.Array
)
_Ids: TypeAlias = npt.NDArray[np.uint32]
_TokenIds: TypeAlias = Sequence[int] | npt.NDArray[np.uint32 | np.int32 | np.int64 | np.uint64]
# Rows of ids: an awkward array of type N * var * uint32, or a list of arrays when awkward
# is not installed.
_Rows: TypeAlias = awkward.Array | list[_Ids]

class SpecialTokenFound(Exception):
    args: tuple[list[int]]

# Its instances have a C layout of their own: no class derives from it and from another
# such base at once.
@disjoint_base
class FileSource: ...

@final
class TextFileSource(FileSource):
    def __new__(cls, paths: Sequence[_Path], separator: bytes | Sequence[int] | None = None) -> Self: ...

@final
class JsonlFileSource(FileSource):
    def __new__(cls, paths: Sequence[_Path], field: str = "text") -> Self: ...

@final
class PretokenizerIter:
    def __iter__(self) -> Iterator[bytes]: ...
    def __next__(self) -> bytes: ...

@final
class _SubstringMatcher:
    def __new__(cls, patterns: list[str]) -> Self: ...
    def present(self, text: str) -> list[int]: ...

@final
class _WrapTruncate:
    def __new__(
        cls,
        *,
        prefix: Sequence[int] = ...,
        suffix: Sequence[int] = ...,
        max_tokens: int | None = None,
        truncate_left: bool = False,
        forbid: _SubstringMatcher | None = None,
    ) -> Self: ...

@final
class PadTruncate:
    def __new__(
        cls,
        pad_id: int,
        max_length: int | None = None,
        pad_to_max_length: bool = False,
        truncate: bool = False,
        pad_left: bool = False,
        truncate_left: bool = False,
        prefix: Sequence[int] = ...,
        suffix: Sequence[int] = ...,
    ) -> Self: ...
    @property
    def pad_id(self) -> int: ...
    @property
    def max_length(self) -> int | None: ...
    @property
    def pad_to_max_length(self) -> bool: ...
    @property
    def truncate(self) -> bool: ...
    @property
    def pad_left(self) -> bool: ...
    @property
    def truncate_left(self) -> bool: ...
    @property
    def prefix(self) -> list[int]: ...
    @property
    def suffix(self) -> list[int]: ...

@final
class BPETokenizer:
    # Loads $HOME/data/tokenizers/r50k_base.tiktoken.
    def __new__(cls) -> Self: ...
    @staticmethod
    def from_tiktoken(path: _Path) -> BPETokenizer: ...
    @staticmethod
    def from_hf(path: _Path) -> BPETokenizer: ...
    def encode(self, input: str | bytes) -> _Ids: ...
    def encode_batch(self, inputs: _Batch, *, parallel: bool = True) -> _Rows: ...
    def encode_batch_list(self, inputs: _Batch, *, parallel: bool = True) -> list[list[int]]: ...
    def encode_batch_padded(
        self, inputs: _Batch, options: PadTruncate, *, parallel: bool = True
    ) -> tuple[_Ids, npt.NDArray[np.int64]]: ...
    def encode_files(
        self, source: FileSource | _Path | Sequence[_Path], *, parallel: bool = True
    ) -> _Rows: ...
    def decode(self, tokens: _TokenIds) -> bytes: ...
    def _encode_batch_list_compat(
        self, inputs: _Batch, options: _WrapTruncate, *, parallel: bool = True
    ) -> list[list[int]]: ...
    @property
    def vocab_size(self) -> int: ...
    @property
    def vocab(self) -> dict[int, bytes]: ...
    @property
    def merges(self) -> list[tuple[bytes, bytes]]: ...

@final
class SentencePieceTokenizer:
    @staticmethod
    def from_hf(path: _Path) -> SentencePieceTokenizer: ...
    def encode(self, input: str | bytes) -> _Ids: ...
    def encode_no_normalize(self, input: str) -> _Ids: ...
    def encode_batch(self, inputs: _Batch, *, parallel: bool = True) -> _Rows: ...
    def encode_batch_list(self, inputs: _Batch, *, parallel: bool = True) -> list[list[int]]: ...
    def encode_batch_padded(
        self, inputs: _Batch, options: PadTruncate, *, parallel: bool = True
    ) -> tuple[_Ids, npt.NDArray[np.int64]]: ...
    def encode_files(
        self, source: FileSource | _Path | Sequence[_Path], *, parallel: bool = True
    ) -> _Rows: ...
    def decode(self, tokens: _TokenIds) -> bytes: ...
    def _encode_batch_list_compat(
        self, inputs: _Batch, options: _WrapTruncate, *, parallel: bool = True
    ) -> list[list[int]]: ...
    @property
    def vocab_size(self) -> int: ...
    @property
    def vocab(self) -> dict[int, bytes]: ...
    @property
    def merges(self) -> list[tuple[bytes, bytes]]: ...

def train_bpe(
    in_data: bytes | _Path | FileSource,
    vocab_size: int,
    special_tokens: Sequence[str],
    tie_breaking: Literal["huggingface", "raw_token_ids", "assembled_bytes"] = "huggingface",
    separator: bytes | None = None,
) -> tuple[dict[int, bytes], list[tuple[bytes, bytes]]]: ...
def pretokenized_counts(text: bytes, separator: bytes | None = None) -> list[tuple[bytes, int]]: ...
def pretokenizer(text: bytes) -> PretokenizerIter: ...
def load_hf_json(data: str | bytes | bytearray) -> BPETokenizer | SentencePieceTokenizer: ...
