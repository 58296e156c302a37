#pragma once

/**
    One of the plug-in's parameters, in plain units: what the processor's layout is made of, and
    what ombrix-render's options and help, its manual page and the PipeWire configuration state.
*/
struct ParameterDefinition
{
    const char* id;         ///< what hosts store in projects and automation: never change it
    const char* name;
    float minimum, maximum, step, defaultValue;
    const char* unit;       ///< "%" or "Hz"; empty for an on/off switch (0 off, 1 on)

    constexpr bool isSwitch() const noexcept    { return unit[0] == '\0'; }
};

inline constexpr ParameterDefinition cleanParameter  { "clean",  "Clean",  0.0f,  100.0f, 0.01f, 60.0f,  "%" };
inline constexpr ParameterDefinition speedParameter  { "speed",  "Speed",  0.0f,  100.0f, 0.01f, 100.0f, "%" };
inline constexpr ParameterDefinition filterParameter { "filter", "Filter", 20.0f, 500.0f, 1.0f,  120.0f, "Hz" };
inline constexpr ParameterDefinition monoParameter   { "mono",   "Mono",   0.0f,  1.0f,   1.0f,  1.0f,   "" };

/** Every parameter, in the order hosts list them. */
inline constexpr ParameterDefinition parameterTable[] { cleanParameter, speedParameter, filterParameter, monoParameter };
