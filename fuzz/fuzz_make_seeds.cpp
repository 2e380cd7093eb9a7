// Writes the fuzz targets' seeds: the simulator's own replies to each read
// operation and to whole connects.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "fuzz_common.h"

namespace {

// Opens the file for binary output; if the open or the write fails, the stream is left failed and
// the program exits with status 1.
void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

// Gives channel 2 and output 2 non-default values (name, wavelength 525, filter, timer, level 555,
// flags), which are the ones the channel and output reads query, so their seeds carry richer
// replies than a default state.
lumisim::State rich()
{
    lumisim::State s;
    lumisim::Channel& c = lumisim::at_wavelength(lumisim::named(s.channels[2], "Green"), 525);
    lumisim::filter_in_head(c, 525, 30);
    c.timers[0] = {true, 100, 900};
    c.level_tenths = 555;
    c.on = c.usb_control = c.boost = true;
    s.outputs[2].timers[1] = {true, 10, 20};
    s.cycling = false;
    s.cycle_ms = 4000;
    return s;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_seeds READ_DIR CONNECT_DIR\n");
        return 2;
    }
    std::filesystem::create_directories(argv[1]);
    std::filesystem::create_directories(argv[2]);
    qn::p_qn e = fuzz::engine();
    const auto& ops = fuzz::read_ops();
    // Runs once with the default state and once with the rich one; the static counter numbers
    // these rounds 1 and 2 for the file names.
    for (const lumisim::State& state : {lumisim::State{}, rich()}) {
        static int round = 0;
        ++round;
        for (size_t k = 0; k < ops.size(); ++k) {
            lumisim::Device device(state);
            lumisim::MemoryPort port(e);
            port.device = &device;
            lumivex::TLumivex L;
            fuzz::prepare(L);
            ops[k].run(L);
            // A read seed starts with the operation's index k as its first byte, followed by every
            // byte the simulated device answered.
            write_file(std::string(argv[1]) + "/" + ops[k].name + "_" + std::to_string(round),
                       std::string(1, static_cast<char>(k)) + port.answered);
        }
        // Bit i of the mask fits channel i: 0xF fits all four, 0x5 fits channels 0 and 2, and 0x0
        // fits none.
        for (unsigned fitted : {0xFu, 0x5u, 0x0u}) {
            lumisim::State s = state;
            for (int i = 0; i < 4; ++i) s.channels[i].fitted = (fitted >> i) & 1;
            lumisim::Device device(s);
            lumisim::MemoryPort port(e);
            port.device = &device;
            lumivex::TLumivex L;
            fuzz::prepare(L);
            if (lumivex::LumivexConnect(e, nullptr, L.ComPort, &L) != qn::QN_OK) {
                std::fprintf(stderr, "the connect failed against the simulator\n");
                return 1;
            }
            // Connect seeds have no leading index byte, because the whole input stands for what
            // the device sent.
            write_file(std::string(argv[2]) + "/connect_" + std::to_string(round) + "_" + std::to_string(fitted),
                       port.answered);
        }
        lumisim::take_errors(e);
    }
    return 0;
}
