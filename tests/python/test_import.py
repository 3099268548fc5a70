import quorvelin_rs


def test_module_imports_with_empty_doc():
    assert quorvelin_rs.__doc__ is None
