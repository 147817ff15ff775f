// Stands in for the sources of a test group that another group of its folder compiles.
