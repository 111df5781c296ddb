/* libmdnsd's headers include a config.h from the library's own build; the
 * installed headers need nothing from it on Linux. */
