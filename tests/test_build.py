def test_modules_import_in_a_fresh_interpreter(run_python):
    run_python("import tamrio.repos, tamrio.utils, tamrio.optera")
