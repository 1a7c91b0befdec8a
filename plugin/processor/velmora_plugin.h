#pragma once

// The host-facing processor: the kit's plug-in class for one instance. It
// describes the identity, ports, parameters, programs and states to the kit
// and hands every other call to its ProcessorCore, which holds the members
// and the logic. The kit roles map to DPF 1.6 as follows:
//   hostSampleRate -> getSampleRate(), reportLatency -> setLatency(),
//   notifyHostParameter -> requestParameterValueChange(),
//   prepareProcessing -> activate(), sampleRateUpdated -> sampleRateChanged(),
//   processAudio -> run(), readState/writeState -> getState()/setState().

#include "master_access.h"

#include "processor/processor_core.h"

START_NAMESPACE_DISTRHO

class VelmoraPlugin final : public MasterAccess, private velmora::ProcessorHost {
public:
    // Throws the platform's thread error when the worker cannot start.
    explicit VelmoraPlugin(std::unique_ptr<velmora::JobBodies> bodies = velmora::makeJobBodies());
    ~VelmoraPlugin() override;

    // MasterAccess [UI thread]
    std::string buildReport(bool jobReport) const override;
    std::string infoText() const override;
    float parameterValue(uint32_t index) const override;

    // The host-free processor, for tests that reach the instance through the kit.
    velmora::ProcessorCore& core() noexcept { return processor; }

protected:
    // Identity [main thread]
    const char* getName() const override;
    const char* getLabel() const override;
    const char* getDescription() const override;
    const char* getMaker() const override;
    const char* getHomePage() const override;
    const char* getLicense() const override;
    uint32_t getVersion() const override;
    int64_t getUniqueId() const override;

    // Descriptions [main thread, before activation]
    void initAudioPort(bool input, uint32_t index, AudioPort& port) override;
    void initParameter(uint32_t index, Parameter& parameter) override;
    void initProgramName(uint32_t index, String& programName) override;
    void initState(uint32_t index, State& state) override;

    // Parameters [audio or main thread] wait-free
    float getParameterValue(uint32_t index) const override;
    void setParameterValue(uint32_t index, float value) override;
    void loadProgram(uint32_t index) override;

    // States [main thread] short jobMutex sections
    String getState(const char* key) const override;
    void setState(const char* key, const char* value) override;

    // Activation [main thread] and processing [audio thread]
    void activate() override;
    void run(const float** inputs, float** outputs, uint32_t frames) override;
    void sampleRateChanged(double newSampleRate) override;

private:
    // ProcessorHost
    double hostSampleRate() const noexcept override;
    void reportLatency(uint32_t frames) noexcept override;
    void notifyHostParameter(uint32_t index, float value) noexcept override;

    velmora::ProcessorCore processor;  // last member: its worker starts when it is built

    DISTRHO_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VelmoraPlugin)
};

END_NAMESPACE_DISTRHO
