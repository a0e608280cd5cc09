"""The data package holding the template bundle ``tamrio.dat``."""
