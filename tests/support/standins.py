"""Stand-in exporters for tamrio.utils and tamrio.repos, scripted in Python.

Their export-table entries are real C entries (tamrio._testing_scripted_capi),
so a module that binds them calls the scripts through plain C pointers, and
an exception a script raises stays pending for that caller, as with the real
modules. Use them in a subprocess: they replace the package's modules in
sys.modules for the rest of the process.
"""

import importlib.abc
import importlib.machinery
import sys
import types

import tamrio
from capsules import capsule_pointer
from tamrio import _testing_scripted_capi as scripted


def intercept_import(name, run):
    """Makes the next imports of name run run(module) in place of the real
    module's code, through a finder put first on sys.meta_path; returns it."""

    class Intercepting(importlib.abc.MetaPathFinder, importlib.abc.Loader):
        def find_spec(self, fullname, path, target=None):
            if fullname == name:
                return importlib.machinery.ModuleSpec(fullname, self)

        def create_module(self, module_spec):
            return None

        def exec_module(self, module):
            run(module)

    finder = Intercepting()
    sys.meta_path.insert(0, finder)
    return finder


def _install(name, table, attributes):
    module = types.ModuleType(name)
    module.__pyx_capi__ = table
    for key, value in attributes.items():
        setattr(module, key, value)
    sys.modules[name] = module
    setattr(tamrio, name.rpartition(".")[2], module)
    return module


def _table(entries, omit, signatures):
    table = {}
    for name, capsule in entries.items():
        if name in omit:
            continue
        if name in signatures:
            capsule = scripted.capsule(capsule_pointer(capsule), signatures[name])
        table[name] = capsule
    return table


def install_utils(match_template=lambda first, second: 0.0,
                  is_selected_color=lambda sample: False,
                  lower=None, upper=None, omit=(), signatures={}, match_template_above=None):
    """Installs a stand-in tamrio.utils and returns it.

    match_template(a, b) answers a float; is_selected_color(sample) an int or
    a truth value; match_template_above(a, b, floor), where given, a float,
    exported after the others (without it, the stand-in has no such entry).
    omit leaves entries out of __pyx_capi__; signatures maps an entry name to
    another capsule name (None for no name) at the same address.
    """
    entries = {
        "_SELECTED_LOWER": scripted.variable(lower),
        "_SELECTED_UPPER": scripted.variable(upper),
        "is_selected_color": scripted.int_function(is_selected_color),
        "match_template": scripted.double_function(match_template),
    }
    if match_template_above is not None:
        entries["match_template_above"] = scripted.floored_function(match_template_above)
    return _install("tamrio.utils", _table(entries, omit, signatures), {})


def install_repos(templates, omit=(), signatures={}):
    """Installs a stand-in tamrio.repos and returns it.

    templates is the template dictionary that _DAT holds and iterate walks:
    iterate(prefix) returns a generator of (key, image) for the keys that
    begin with prefix, in the dictionary's order. A callable instead of a
    dictionary is the iterate function itself (_DAT then holds None).
    """
    if callable(templates):
        iterate, data = templates, None
    else:
        data = templates

        def iterate(prefix):
            def walk():
                for key, image in data.items():
                    if key.startswith(prefix):
                        yield key, image
            return walk()

    def get(key):
        return data[key]

    entries = {
        "_DAT": scripted.variable(data),
        "get": scripted.object_function(get),
        "iterate": scripted.object_function(iterate),
    }
    return _install("tamrio.repos", _table(entries, omit, signatures), {"successful": True})
