"""Export-table capsules read as a C importer reads them, through ctypes."""

import ctypes

_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype = ctypes.c_void_p
_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_get_name = ctypes.pythonapi.PyCapsule_GetName
_get_name.restype = ctypes.c_char_p
_get_name.argtypes = [ctypes.py_object]

# PYFUNCTYPE calls hold the interpreter lock and raise a pending exception,
# as a C caller that tests PyErr_Occurred() would see it.
DOUBLE = ctypes.PYFUNCTYPE(ctypes.c_double, ctypes.py_object, ctypes.py_object)
INT = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)
OBJECT = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object)


def capsule_name(capsule):
    """The capsule's name, its signature text, as bytes (None if it has none)."""
    return _get_name(capsule)


def capsule_pointer(capsule, name=None):
    """The address a capsule holds. Given name (bytes), the capsule must carry
    that name, as PyCapsule_GetPointer checks (ValueError otherwise); without
    it, whatever its name."""
    return _get_pointer(capsule, _get_name(capsule) if name is None else name)


def c_function(capsule, prototype, name=None):
    """The capsule's C function, called through prototype."""
    return prototype(capsule_pointer(capsule, name))


def variable_slot(capsule):
    """A published variable's PyObject * slot: slot[0] reads its value now."""
    return ctypes.cast(capsule_pointer(capsule, b"PyObject *"), ctypes.POINTER(ctypes.py_object))


def read_variable(capsule):
    """What a C importer reads through the published slot."""
    return variable_slot(capsule)[0]
