// Built against an installed libkel with find_package: prints a file.
#include <cstdio>
#include <iostream>

#include <kel.hpp>

int
main(int argc, char **argv)
{
	if (argc != 3 || !kel::use_pthreads())
		return 2;
	auto c = kel::Client::mount(argv[1]);
	if (!c) {
		std::cerr << "mount: " << c.error() << "\n";
		return 1;
	}
	auto text = c->readfile(argv[2]);
	if (!text) {
		std::cerr << "read: " << text.error() << "\n";
		return 1;
	}
	std::cout << *text;
	return 0;
}
