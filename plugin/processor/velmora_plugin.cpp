/*
 * Connects the plug-in kit to a ProcessorCore. It describes the identity, stereo ports,
 * parameters, programs and states from the rows of the parameter tables. Every value, state,
 * activation and audio call is forwarded to the core. The core calls back through the private
 * ProcessorHost overrides for the sample rate, latency reports and parameter-change requests.
 * Building the core can throw, and createPlugin turns that into a null instance.
 */
#include "velmora_plugin.h"

#include "processor/parameter_tables.h"

#include <new>

START_NAMESPACE_DISTRHO

// The kit's VST3 program follows the parameter that the programs set.
static_assert(DISTRHO_PLUGIN_PROGRAM_PARAMETER_INDEX == velmora::kStyle,
              "the programs select the proposal, parameter style");

// The base gets the parameter, program and state counts that bound the indices passed to the init
// calls below. The core receives this object as its ProcessorHost and takes ownership of the job
// bodies.
VelmoraPlugin::VelmoraPlugin(std::unique_ptr<velmora::JobBodies> bodies)
    : MasterAccess(velmora::kParameterCount, velmora::kProgramCount, velmora::kStateCount),
      processor(*this, std::move(bodies))
{
}

VelmoraPlugin::~VelmoraPlugin() = default;

// ---------------------------------------------------------------------------
// Identity

const char* VelmoraPlugin::getName() const { return "Velmora Master"; }
const char* VelmoraPlugin::getLabel() const { return "VelmoraMaster"; }
const char* VelmoraPlugin::getDescription() const
{
    return "Adaptive mastering: live master bus analysis and offline WAV mastering. Not a trained AI model. 0.3.0 beta.";
}
const char* VelmoraPlugin::getMaker() const { return "Velmora"; }
const char* VelmoraPlugin::getHomePage() const { return "https://velmora.audio/master"; }
const char* VelmoraPlugin::getLicense() const
{
    return "Beta software, provided as is without warranty; keep your original mixes.";
}
uint32_t VelmoraPlugin::getVersion() const { return d_version(0, 3, 0); }
int64_t VelmoraPlugin::getUniqueId() const { return d_cconst('V', 'e', 'm', '1'); }

// ---------------------------------------------------------------------------
// Descriptions

void VelmoraPlugin::initAudioPort(bool input, uint32_t index, AudioPort& port)
{
    // The base fills in the default port naming first; the group then marks the ports as one
    // stereo pair.
    Plugin::initAudioPort(input, index, port);
    port.groupId = kPortGroupStereo;
}

void VelmoraPlugin::initParameter(uint32_t index, Parameter& parameter)
{
    // The kit only asks for indices below kParameterCount, as given to the base, so the row lookup
    // stays in range.
    const velmora::ParameterSpec& row = velmora::parameterTable[index];
    parameter.hints = row.hints;
    parameter.name = row.name;
    parameter.symbol = row.symbol;
    parameter.unit = row.unit;
    parameter.ranges.def = row.defaultValue;
    parameter.ranges.min = row.minimum;
    parameter.ranges.max = row.maximum;
    // Set directly: initDesignation would rename the symbol.
    if (index == velmora::kBypass) parameter.designation = kParameterDesignationBypass;
}

void VelmoraPlugin::initProgramName(uint32_t index, String& programName)
{
    // Each program name comes from the proposal list. The static_assert above ties program
    // selection to the style parameter.
    programName = velmora::proposalNames[index];
}

void VelmoraPlugin::initState(uint32_t index, State& state)
{
    const velmora::StateSpec& row = velmora::stateTable[index];
    state.hints = row.hints;
    state.key = row.key;
    // The label reuses the key, and each state starts empty, whatever its row says.
    state.label = row.key;
    state.defaultValue = "";
}

// ---------------------------------------------------------------------------
// Parameters, programs, states

float VelmoraPlugin::getParameterValue(uint32_t index) const { return processor.readParameter(index); }
void VelmoraPlugin::setParameterValue(uint32_t index, float value) { processor.writeParameter(index, value); }
// Selecting a program is handled by the core. Per the static_assert, this is the kit's program
// parameter, kStyle.
void VelmoraPlugin::loadProgram(uint32_t index) { processor.selectProgram(index); }

String VelmoraPlugin::getState(const char* key) const
{
    return String(processor.readState(key).c_str());
}

void VelmoraPlugin::setState(const char* key, const char* value)
{
    processor.writeState(key, value);
}

std::string VelmoraPlugin::buildReport(bool jobReport) const { return processor.buildReport(jobReport); }
std::string VelmoraPlugin::infoText() const { return processor.infoText(); }
// The UI's read goes through the same core read as the host's.
float VelmoraPlugin::parameterValue(uint32_t index) const { return getParameterValue(index); }

// ---------------------------------------------------------------------------
// Activation and processing

void VelmoraPlugin::activate() { processor.prepareProcessing(); }

// The new rate is unused here. The core reads it back through hostSampleRate while preparing.
void VelmoraPlugin::sampleRateChanged(double) { processor.prepareProcessing(); }

void VelmoraPlugin::run(const float** inputs, float** outputs, uint32_t frames)
{
    processor.processAudio(inputs, outputs, frames);
}

double VelmoraPlugin::hostSampleRate() const noexcept { return getSampleRate(); }
void VelmoraPlugin::reportLatency(uint32_t frames) noexcept { setLatency(frames); }
void VelmoraPlugin::notifyHostParameter(uint32_t index, float value) noexcept
{
    // Asks the host to take the value, so that the host's automation follows a change made by the
    // core.
    requestParameterValueChange(index, value);
}

// ---------------------------------------------------------------------------
// The kit's factory. A failure (no worker thread) must not cross the kit's
// C entry points: the kit is told there is no instance.

Plugin* createPlugin()
{
    try {
        return new VelmoraPlugin();
    } catch (...) {
        return nullptr;
    }
}

END_NAMESPACE_DISTRHO
