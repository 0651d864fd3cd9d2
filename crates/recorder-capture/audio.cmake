# Audio capture: PulseAudio devices and inputs, the mixing chain.
