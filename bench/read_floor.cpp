// The floor of a command-line tool that reads a file: a trivial C++ program linked the
// way zelmor-tptool-cli is, which reads the whole file in 64 KiB pieces and prints how
// many bytes it read. A tool that reads the same file cannot start, read it and end
// in less time.
#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::ifstream file(argv[1], std::ios::binary);
    if (!file) return 1;
    static char piece[64 * 1024];
    std::streamsize total = 0;
    while (file) {
        file.read(piece, sizeof piece);
        total += file.gcount();
    }
    if (!file.eof()) return 1;
    std::cout << total << '\n';
    return 0;
}
