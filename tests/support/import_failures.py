"""How an import fails, beside how the host's own statement fails, for the
load tests of tamrio.optera and tamrio.repos."""

import json


def import_and_statement_failures(run_python, setup, module, statement):
    """After setup, in a fresh interpreter: how importing module fails, and
    how the host's own statement fails then, each as [type, text, name,
    path, name_from]."""
    result = run_python(f"""
        import json, sys
        {setup}

        def describe(error):
            return [type(error).__name__, str(error), getattr(error, "name", None),
                    getattr(error, "path", None), getattr(error, "name_from", None)]

        try:
            import {module}
        except ImportError as error:
            ours = describe(error)
        assert {module!r} not in sys.modules
        try:
            exec({statement!r}, {{}})
        except ImportError as error:
            hosts = describe(error)
        print(json.dumps([ours, hosts]))
    """)
    return json.loads(result.stdout.splitlines()[-1])
