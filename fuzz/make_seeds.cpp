// Writes the seed corpus of every fuzz target: oradel-fuzz-seeds <folder>. Each target gets
// <folder>/<target>/ with a few well-formed inputs made by this project's own stand-ins:
// device sessions recorded from the stand-in firmware, drive echoes built as the controller
// builds its frames, spectra from the synthesizer.

#include "crc16util.h"
#include "device_session.h"
#include "firmware_model.h"
#include "fuzz_input.h"
#include "libusbinterface.h"
#include "measurementstore.h"
#include "pool_session.h"
#include "replay_transport.h"
#include "drivertuning.h"
#include "spectrometerdevice.h"
#include "spectrum_synth.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <string>

using namespace oradel::storage;

// Shortens the dark acquisition's status polling for the recorded sessions.
struct SpectrometerDeviceTestAccess
{
    static void setDarkPollIntervalMs(int ms) { ovrin_tuning::darkPollIntervalMs() = ms; }
};

namespace {

namespace fs = std::filesystem;
using oradel::fuzz::DeviceOp;
using oradel::fuzz::InputWriter;

fs::path gRoot;

void writeSeed(const std::string &target, const std::string &name, const std::vector<uint8_t> &bytes)
{
    const fs::path folder = gRoot / target;
    fs::create_directories(folder);
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write seed " + (folder / name).string());
}

std::vector<uint8_t> frameBytes(const std::string &text)
{
    return splitAndConvertToHex(text);
}

// ---- ByteConverter ----

void byteConverterSeeds()
{
    // A serial number reply, read from offset 0 with leading zeros skipped.
    InputWriter serial;
    serial.u16(0);
    serial.u16(0);
    serial.u8(0x43); // no length limit, both trims
    serial.bytes({0, 0, 0, 0, '2', '4', '1', '1', '0', '0', '1', 0});
    writeSeed("fuzz_byteconverter", "serial_reply", serial.data());

    // A coefficient reply: return code, then a float.
    InputWriter coefficient;
    coefficient.u16(4);
    coefficient.u16(8);
    coefficient.u8(0x01);
    coefficient.bytes({0, 0, 0, 0});
    coefficient.f32(180.0f);
    writeSeed("fuzz_byteconverter", "coefficient_reply", coefficient.data());

    // An offset just below the largest size value.
    InputWriter wrap;
    wrap.u16(2);
    wrap.u16(3);
    wrap.u8(0x80);
    wrap.bytes({1, 2, 3, 4, 5, 6});
    writeSeed("fuzz_byteconverter", "offset_near_max", wrap.data());
}

// ---- device sessions recorded from the stand-in firmware ----

class RecordingModel : public oradel::fuzz::ReplySource
{
public:
    explicit RecordingModel(oradel::sim::FirmwareModel &model) : mModel(model) {}

    std::optional<std::vector<uint8_t>> reply(const std::vector<uint8_t> &command) override
    {
        const oradel::sim::CommandResponse response = mModel.handleCommand(command);
        if (response.reply && !response.unplug)
            mReplies.block(*response.reply);
        else
            mReplies.missingBlock();
        if (response.unplug)
            return std::nullopt;
        return response.reply;
    }

    const std::vector<uint8_t> &replies() const { return mReplies.data(); }

private:
    oradel::sim::FirmwareModel &mModel;
    InputWriter mReplies;
};

void runOp(SpectrometerDevice &device, DeviceOp op)
{
    uint32_t t = 0, d = 0, e = 0, a = 0;
    switch (op) {
    case DeviceOp::GetSpectrum: device.getSpectrum(); break;
    case DeviceOp::GetSpectrumWithTime: device.getSpectrum(t, d); break;
    case DeviceOp::GetSpectrumWithExposure: device.getSpectrum(t, d, e, a); break;
    case DeviceOp::GetAllSpectrumData: device.getAllSpectrumData(); break;
    case DeviceOp::GetStatusInfo: device.getStatusInfo(); break;
    case DeviceOp::GetTriggerMode: device.getTriggerMode(); break;
    case DeviceOp::SetSoftwareTrigger: device.setTriggerMode(SOFTWARE); break;
    case DeviceOp::SetExternalTrigger: device.setTriggerMode(EXTERNAL); break;
    case DeviceOp::StartMeasure: device.startMeasure(); break;
    case DeviceOp::TakeDarkSpectrum: device.takeDarkSpectrum(); break;
    case DeviceOp::DiscardSpectrum: device.discardSpectrum(); break;
    case DeviceOp::SetDelayParams: device.setDelayParams(0); break;
    case DeviceOp::SetExposureParams: device.setExposureParams(1000, 1); break;
    case DeviceOp::SetSubtractDark: device.setSubtractDark(true); break;
    case DeviceOp::StandBy: device.standBy(); break;
    }
}

// One session: the device's initialisation, then the operations, against a stand-in with
// `stored` spectra waiting; `prepare` sets faults after the initialisation.
template <typename Prepare>
void deviceSeed(const std::string &name, oradel::sim::DeviceConfig config, unsigned stored,
                const std::vector<DeviceOp> &ops, Prepare prepare)
{
    oradel::sim::FirmwareModel model(config);
    RecordingModel recorder(model);
    oradel::fuzz::setReplySource(&recorder);
    try {
        SpectrometerDevice device(oradel::fuzz::makeReplayTransport());
        model.storeSpectra(stored);
        prepare(model);
        for (const DeviceOp op : ops) {
            try {
                runOp(device, op);
            } catch (const std::exception &) {
                // A failing operation is part of the session (faults are set on purpose).
            }
        }
    } catch (const std::exception &e) {
        std::cerr << "seed " << name << ": the stand-in session failed: " << e.what() << '\n';
    }
    oradel::fuzz::setReplySource(nullptr);

    InputWriter seed;
    seed.u8(static_cast<uint8_t>(ops.size()));
    for (const DeviceOp op : ops)
        seed.u8(static_cast<uint8_t>(op));
    seed.bytes(recorder.replies());
    writeSeed("fuzz_device_replies", name, seed.data());
}

void deviceSeed(const std::string &name, oradel::sim::DeviceConfig config, unsigned stored,
                const std::vector<DeviceOp> &ops)
{
    deviceSeed(name, std::move(config), stored, ops, [](oradel::sim::FirmwareModel &) {});
}

void deviceSeeds()
{
    SpectrometerDeviceTestAccess::setDarkPollIntervalMs(1);
    using oradel::sim::makeDeviceConfig;
    const std::vector<DeviceOp> readAll = {DeviceOp::GetSpectrum, DeviceOp::GetSpectrumWithTime,
                                           DeviceOp::GetSpectrumWithExposure, DeviceOp::GetAllSpectrumData};
    deviceSeed("small_device_reads", makeDeviceConfig("2411001", 180.0, 420.0, 16), 5, readAll);
    deviceSeed("full_device_reads", makeDeviceConfig("2411002", 400.0, 650.0, 2048), 4, readAll);
    deviceSeed("largest_spectrum", makeDeviceConfig("2411003", 630.0, 900.0, 4106), 1, {DeviceOp::GetSpectrum});
    deviceSeed("no_pixels", makeDeviceConfig("2411004", 180.0, 420.0, 0), 2,
               {DeviceOp::GetSpectrum, DeviceOp::GetAllSpectrumData});

    deviceSeed("configure_and_start", makeDeviceConfig("2411005", 180.0, 420.0, 32), 0,
               {DeviceOp::GetStatusInfo, DeviceOp::SetSoftwareTrigger, DeviceOp::GetTriggerMode,
                DeviceOp::SetExternalTrigger, DeviceOp::GetTriggerMode, DeviceOp::SetDelayParams,
                DeviceOp::SetExposureParams, DeviceOp::SetSubtractDark, DeviceOp::StandBy, DeviceOp::StartMeasure});

    // Before 4.0.7.1 no clock is set; before 4.1.7.0 the trigger word has the older layout.
    oradel::sim::DeviceConfig old = makeDeviceConfig("OLD-0001", 180.0, 420.0, 24);
    old.firmwareMajor = 4;
    old.firmwareMinor = 0;
    old.firmwareBuild = 6;
    old.firmwareRevision = 0;
    old.triggerWord = 0x6;
    deviceSeed("old_firmware", old, 1,
               {DeviceOp::GetTriggerMode, DeviceOp::SetSoftwareTrigger, DeviceOp::GetTriggerMode,
                DeviceOp::GetSpectrum});

    deviceSeed("dark_spectrum", makeDeviceConfig("2411006", 180.0, 420.0, 16), 0,
               {DeviceOp::TakeDarkSpectrum, DeviceOp::GetStatusInfo});

    // Malformed spectrum replies made by the stand-in's own fault knobs.
    deviceSeed("spectrum_version_1", makeDeviceConfig("2411007", 180.0, 420.0, 16), 3,
               {DeviceOp::GetSpectrum, DeviceOp::GetAllSpectrumData}, [](oradel::sim::FirmwareModel &m) {
                   oradel::sim::SpectrumFault fault;
                   fault.versionNumber = 1;
                   m.setSpectrumFault(fault, 0);
               });
    deviceSeed("spectrum_cut_short", makeDeviceConfig("2411008", 180.0, 420.0, 16), 2,
               {DeviceOp::GetSpectrumWithExposure, DeviceOp::GetSpectrumWithTime},
               [](oradel::sim::FirmwareModel &m) {
                   oradel::sim::SpectrumFault fault;
                   fault.replyLength = 60;
                   m.setSpectrumFault(fault, 0);
               });
    deviceSeed("no_spectrum_stored", makeDeviceConfig("2411009", 180.0, 420.0, 16), 0,
               {DeviceOp::GetSpectrum, DeviceOp::DiscardSpectrum});
}

// ---- the pool's acquisition loop, recorded from the stand-in firmware in real time ----

class PoolRecorder : public oradel::fuzz::PoolReplySource
{
public:
    explicit PoolRecorder(oradel::sim::FirmwareModel &model) : mModel(model) {}
    const std::vector<uint8_t> &replies() const { return mReplies.data(); }

protected:
    std::optional<std::vector<uint8_t>> answer(const std::vector<uint8_t> &command) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const oradel::sim::CommandResponse response = mModel.handleCommand(command);
        if (response.reply && !response.unplug)
            mReplies.block(*response.reply);
        else
            mReplies.missingBlock();
        return response.unplug ? std::nullopt : response.reply;
    }

private:
    oradel::sim::FirmwareModel &mModel;
    std::mutex mMutex;
    InputWriter mReplies;
};

class NoCallback : public SpectrometerCallback
{
public:
    void onDataReceived(std::string, const std::vector<float> &, const std::vector<float> &) override {}
    void onDataReceivedBanch(std::string, const std::vector<float> &, const std::vector<std::vector<float>> &) override
    {
    }
    void onError(std::string, const std::string &) override {}
};

template <typename Prepare>
void poolSeed(const std::string &name, int cycles, Prepare prepare)
{
    oradel::sim::FirmwareModel model(oradel::sim::makeDeviceConfig("2411011", 180.0, 420.0, 16));
    PoolRecorder recorder(model);
    NoCallback callback;
    if (!oradel::fuzz::runPoolSession(recorder, callback, cycles, [&](StelvoProtocol &) { prepare(model); }))
        std::cerr << "seed " << name << ": the stand-in did not come through the initialisation\n";
    InputWriter seed;
    seed.u8(static_cast<uint8_t>(cycles - 1));
    seed.bytes(recorder.replies());
    writeSeed("fuzz_pool_polling", name, seed.data());
}

void poolSeeds()
{
    poolSeed("one_cycle", 1, [](oradel::sim::FirmwareModel &) {});
    poolSeed("three_cycles", 3, [](oradel::sim::FirmwareModel &) {});
    // Each acquisition first stores again the spectrum handed out before it.
    poolSeed("stale_repeats", 3, [](oradel::sim::FirmwareModel &m) { m.setStaleRepeat(2); });
}

// ---- frame text and probe tube replies ----

// The echoes the drive sends for the controller's commands.
std::vector<std::string> driveEchoes()
{
    return {buildFrameText("01 06 23 B0 00 01"),      buildFrameText("01 06 21 09 00 01"),
            buildFrameText("01 06 23 10 00 03"),      buildFrameText("01 06 23 11 00 01"),
            buildFrameText("01 06 23 21", 20, 2),     buildFrameText("01 06 23 22", 100, 2),
            buildFrameText("01 06 23 23", 100, 2),    buildFrameText("01 06 23 16 00 00"),
            buildFrameText("01 06 23 16 00 01"),      buildFrameText("01 10 23 20 00 02")};
}

void frameTextSeeds()
{
    InputWriter text;
    text.u8(0);
    text.u64(0);
    text.u8(0);
    text.text("01 06 23 B0 00 01");
    writeSeed("fuzz_frame_text", "command_text", text.data());

    InputWriter frame;
    frame.u8(1);
    frame.u64(0);
    frame.u8(0);
    frame.bytes(frameBytes(buildFrameText("01 10 23 20 00 02 04", 150, 4)));
    writeSeed("fuzz_frame_text", "position_frame", frame.data());

    InputWriter field;
    field.u8(2);
    field.u64(static_cast<uint64_t>(int64_t{-10}));
    field.u8(4 + 4); // width 4
    writeSeed("fuzz_frame_text", "negative_position", field.data());
}

void probeTubeSeeds()
{
    const std::vector<std::string> echoes = driveEchoes();
    InputWriter all;
    for (const std::string &echo : echoes) {
        const std::vector<uint8_t> bytes = frameBytes(echo);
        all.u8(static_cast<uint8_t>(bytes.size()));
        all.bytes(bytes);
    }
    writeSeed("fuzz_probe_tube", "every_echo", all.data());

    // One echo in two pieces, two echoes in one piece, a torn one dropped by the timer.
    const std::vector<uint8_t> a = frameBytes(echoes[0]);
    const std::vector<uint8_t> b = frameBytes(echoes[9]);
    InputWriter pieces;
    pieces.u8(5);
    pieces.bytes({a.begin(), a.begin() + 5});
    pieces.u8(3);
    pieces.bytes({a.begin() + 5, a.end()});
    pieces.u8(16);
    pieces.bytes(a);
    pieces.bytes(b);
    pieces.u8(3);
    pieces.bytes({b.begin(), b.begin() + 3});
    pieces.u8(0xFF);
    pieces.u8(8);
    pieces.bytes(b);
    writeSeed("fuzz_probe_tube", "split_and_joined", pieces.data());

    std::vector<uint8_t> bad = frameBytes(echoes[8]);
    bad[7] ^= 0x01;
    InputWriter badCrc;
    badCrc.u8(8);
    badCrc.bytes(bad);
    writeSeed("fuzz_probe_tube", "bad_crc", badCrc.data());
}

// ---- stored spectra, preprocessing and peak finding ----

std::vector<float> linearTable(double first, double last, size_t count)
{
    std::vector<float> table(count);
    for (size_t i = 0; i < count; ++i)
        table[i] = static_cast<float>(first + (last - first) * double(i) / double(count > 1 ? count - 1 : 1));
    return table;
}

void blobSeeds()
{
    std::mt19937 rng(7);
    const std::vector<float> wavelengths = linearTable(180.0, 420.0, 256);
    const std::vector<float> spectrum = oradel::sim::synthesizeSpectrum(wavelengths, {}, rng);
    const std::vector<double> w(wavelengths.begin(), wavelengths.end());
    const std::vector<double> s(spectrum.begin(), spectrum.end());
    const QByteArray wBlob = MeasurementStore::encodeDoubles(w);
    const QByteArray sBlob = MeasurementStore::encodeDoubles(s);
    writeSeed("fuzz_blob_decoder", "wavelengths", {wBlob.begin(), wBlob.end()});
    writeSeed("fuzz_blob_decoder", "intensities", {sBlob.begin(), sBlob.end()});
}

// A run of `collections` acquisitions stored as the application stores it, one spectrum row
// per acquisition, the last on a shorter grid.
void csvExportSeed(const std::string &name, uint8_t firstRow, int collections, size_t points)
{
    std::mt19937 rng(19);
    InputWriter seed;
    seed.u8(0);
    seed.u8(2);        // run to export
    seed.u8(firstRow); // first spectrum row of the angle; 0: the whole run
    seed.u8(2);
    for (const uint8_t id : {1, 2}) {
        seed.u8(id);
        seed.u8(static_cast<uint8_t>(collections));
        seed.i32(0);   // delay
        seed.i32(53);  // integration
        seed.i32(1);   // stepping angle
        seed.i32(-20); // current angle
    }
    for (int k = 0; k < collections; ++k) {
        const size_t n = k + 1 == collections ? points - 2 : points;
        const std::vector<float> wavelengths = linearTable(180.0, 420.0, n);
        const std::vector<float> intensities = oradel::sim::synthesizeSpectrum(wavelengths, {}, rng);
        const QByteArray w = MeasurementStore::encodeDoubles({wavelengths.begin(), wavelengths.end()});
        const QByteArray i = MeasurementStore::encodeDoubles({intensities.begin(), intensities.end()});
        seed.u8(static_cast<uint8_t>(10 + k));
        seed.u8(2);
        seed.u8(static_cast<uint8_t>(k + 1));
        seed.u8(0); // both arrays as blobs
        seed.block({w.begin(), w.end()});
        seed.block({i.begin(), i.end()});
    }
    writeSeed("fuzz_csv_export", name, seed.data());
}

// The start-up sample as the build writes it, over a shorter range.
void sampleSpectrumSeed()
{
    std::mt19937 rng(23);
    const std::vector<float> wavelengths = linearTable(390.0, 400.0, 160);
    const std::vector<float> intensities = oradel::sim::synthesizeSpectrum(wavelengths, {}, rng);
    std::string text = "wavelength_nm,intensity\n";
    char line[64];
    for (size_t p = 0; p < wavelengths.size(); ++p) {
        std::snprintf(line, sizeof line, "%.4f,%.2f\n", wavelengths[p], intensities[p]);
        text += line;
    }
    writeSeed("fuzz_sample_spectrum", "aluminium_region", {text.begin(), text.end()});
    const std::string odd = "w,i\r\n394.40, 1200\r\n394.5,x\n\n395.0,800,7\n396.15,1e3";
    writeSeed("fuzz_sample_spectrum", "odd_lines", {odd.begin(), odd.end()});
}

void preprocessingSeed(const std::string &name, unsigned acquisitions, unsigned channels, size_t points)
{
    static const double ranges[3][2] = {{180.0, 420.0}, {400.0, 650.0}, {630.0, 900.0}};
    std::mt19937 rng(11);
    InputWriter seed;
    seed.u8(static_cast<uint8_t>(acquisitions));
    for (unsigned a = 0; a < acquisitions; ++a) {
        seed.u8(static_cast<uint8_t>(channels));
        for (unsigned c = 0; c < channels; ++c) {
            const std::vector<float> wavelengths = linearTable(ranges[c][0], ranges[c][1], points);
            const std::vector<float> intensities = oradel::sim::synthesizeSpectrum(wavelengths, {}, rng);
            seed.u8(static_cast<uint8_t>(c));
            seed.u16(static_cast<uint16_t>(points));
            for (size_t p = 0; p < points; ++p) {
                seed.f64(wavelengths[p]);
                seed.f64(intensities[p]);
            }
        }
    }
    seed.i32(30);
    writeSeed("fuzz_preprocessing", name, seed.data());
}

void peakFinderSeed(const std::string &name, size_t points, const std::string &targets)
{
    std::mt19937 rng(13);
    const std::vector<float> wavelengths = linearTable(380.0, 400.0, points);
    oradel::sim::SynthOptions synth;
    synth.noiseSigma = 3.0;
    const std::vector<float> intensities = oradel::sim::synthesizeSpectrum(wavelengths, synth, rng);
    InputWriter seed;
    seed.f64(0.5);  // tolerance
    seed.i32(5);    // typical peak width
    seed.f64(0.0);  // min prominence
    seed.i32(2);    // min width in pixels
    seed.u8(1);     // curvature test on
    seed.f64(0.0);  // min curvature
    seed.f64(0.5);  // width level
    seed.f64(6.0);  // max asymmetry
    seed.u8(0);     // equal lengths
    seed.i32(static_cast<int32_t>(points / 2));
    seed.u16(static_cast<uint16_t>(targets.size()));
    seed.text(targets);
    for (size_t p = 0; p < points; ++p) {
        seed.f32(wavelengths[p]);
        seed.f32(intensities[p]);
    }
    writeSeed("fuzz_peakfinder", name, seed.data());
}

void calibrationSeed(const std::string &name, const std::string &serial, const std::string &contents)
{
    InputWriter seed;
    seed.u8(static_cast<uint8_t>(serial.size()));
    seed.text(serial);
    seed.text(contents);
    writeSeed("fuzz_calibration_file", name, seed.data());
}

void calibrationSeeds()
{
    std::string table;
    for (const float w : oradel::sim::wavelengthTable(oradel::sim::makeDeviceConfig("2411001", 180.0, 420.0, 256))) {
        table += std::to_string(w);
        table += '\n';
    }
    calibrationSeed("table", "2411001", table);
    calibrationSeed("two_lines", "SN_0001-A", "200.0 200.5\n\t201.0\r\n");
    calibrationSeed("empty", "2411002", "");
    calibrationSeed("word_after_number", "2411003", "200.0 word");
    calibrationSeed("serial_with_path", "../2411004", "200.0");
}

// A plasma spectrum from the synthesizer's physical mode, analysed with the given table.
void plasmaSeed(const std::string &name, double firstNm, double lastNm, double stepNm, uint8_t flags,
                const std::string &table)
{
    std::vector<float> wavelengths;
    for (double w = firstNm; w <= lastNm; w += stepNm)
        wavelengths.push_back(static_cast<float>(w));
    oradel::sim::SynthOptions synth;
    synth.plasma = oradel::sim::PlasmaConditions{};
    std::mt19937 rng(17);
    const std::vector<float> intensities = oradel::sim::synthesizeSpectrum(wavelengths, synth, rng);

    InputWriter seed;
    seed.u8(flags);
    seed.f64(0.25);    // instrument FWHM
    seed.f64(0.15);    // match tolerance
    seed.f64(6.0);     // least signal to noise
    seed.f64(656.279); // density line
    seed.f64(10000.0); // assumed temperature
    seed.f64(1.02e17);
    seed.u8(3);
    seed.u16(static_cast<uint16_t>(table.size()));
    seed.text(table);
    for (size_t p = 0; p < wavelengths.size(); ++p) {
        seed.f64(wavelengths[p]);
        seed.f64(intensities[p]);
    }
    writeSeed("fuzz_plasma_analysis", name, seed.data());
}

void plasmaSeeds()
{
    const std::string table = "# comment\n"
                              "element,wavelength_nm,upper_energy_ev,gA_per_s,atomic_mass_u,stark_fwhm_nm,"
                              "stark_ref_density_cm3,stark_density_exponent\n"
                              "Ca,422.6728,2.9325,6.54e+08,40.078,,,\n"
                              "H,656.279,12.0875,3.9e+08,1.008,1.0,1e17,0.67\n"
                              "Fe,bad,1,1,1,,,\n";
    plasmaSeed("balmer_alpha_region", 600.0, 665.0, 0.1, 0, "");
    plasmaSeed("calcium_and_iron", 380.0, 440.0, 0.1, 1, table);
    plasmaSeed("own_table", 420.0, 660.0, 0.25, 3, table);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::cerr << "usage: oradel-fuzz-seeds <folder>\n";
        return 2;
    }
    gRoot = argv[1];
    // The driver's progress lines are not wanted here.
    std::cout.rdbuf(nullptr);
    try {
        byteConverterSeeds();
        deviceSeeds();
        poolSeeds();
        frameTextSeeds();
        probeTubeSeeds();
        blobSeeds();
        preprocessingSeed("one_channel", 1, 1, 250);
        preprocessingSeed("two_channels_two_acquisitions", 2, 2, 240);
        preprocessingSeed("three_channels", 1, 3, 400);
        peakFinderSeed("aluminium_lines", 800, "Al:394.40,396.15;Ca:393.37");
        peakFinderSeed("no_targets", 200, "");
        sampleSpectrumSeed();
        csvExportSeed("angle_of_three", 10, 3, 24);
        csvExportSeed("whole_run", 0, 2, 16);
        calibrationSeeds();
        plasmaSeeds();
    } catch (const std::exception &e) {
        std::cerr << "oradel-fuzz-seeds: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
