// The loadable module is the static core linked whole; this unit only gives
// the module a source of its own.
