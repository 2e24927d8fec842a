# Who may include whom. One row per folder: the folder, then what its files
# may include besides their own folder, base/ and system headers: folders, or
# single headers; after TESTS, what its test files (*_test.*, *_test_util.h,
# *_fuzz.cpp, and everything in a testing/ folder: fakes and the tests'
# helpers) may include as well. Test files may always include the test
# model generator, tools/make_model; no other file may include test files. A file belongs to the longest folder of
# the table that holds it. Rows are not transitive: a folder lists everything
# it includes directly.
#
# vask_apart names two top folders that never include each other, whatever
# their rows say.
#
# Every build checks the table's folders (target vask_includes, before any
# library compiles), so a wrong-way include fails the build; a library in a
# folder without a row fails the configuration.
#
#          folder              may include
vask_layer(base)
vask_layer(tensor)
vask_layer(json)
vask_layer(tokenizer           json)
vask_layer(vask/src/preprocess)
vask_layer(vask/src            tensor json tokenizer vask/src/preprocess)
vask_layer(vask/src/synth      tensor json tokenizer vask/src/preprocess vask/src)
vask_layer(kelvane_ausp        tensor vask/src/preprocess vask/src vask/src/synth)
vask_layer(tools               *)

# The hosts reach the engine only through its C header. Below both hosts,
# speech/ holds what they share; the application (App/) and the speech
# extension (Extension/) never include each other.
vask_apart(App Extension)
vask_layer(platform)
vask_layer(speech/text)
vask_layer(speech/ssml         speech/text)
# The plug-in's C interface: plain C, including nothing of ours.
vask_layer(speech/provider_abi)
vask_layer(speech/core         platform kelvane_ausp/kelvane_ausp.h speech/ssml speech/text)
# The facts of the product: its six voices and its install layout.
vask_layer(speech/bundle       speech/provider_abi TESTS platform)
vask_layer(App/speech          platform speech/core speech/ssml speech/text speech/bundle)
vask_layer(App/system          platform speech/bundle)
# The monitor speaks through the speech service's interface and reads the
# spoken-alert settings through theirs.
vask_layer(App/alerts          platform speech/text speech/bundle/voices.h App/speech/speech_service.h
           App/system/talking_alerts.h)
# The shell lists the plug-in's voices through its C interface.
vask_layer(App/shell           platform speech/text speech/core/phrase_cache.h speech/provider_abi
           speech/bundle App/speech App/system App/alerts TESTS speech/core)
# The window runs the platform's main loop over Qt's event loop.
vask_layer(App/ui              platform App/shell)
# The program's entry chooses the command line, the background mode or the
# window.
vask_layer(App/main            App/shell App/ui)
vask_layer(Extension/provider  platform speech/core speech/ssml speech/text speech/provider_abi
           speech/bundle)
# The stand-in audio-unit host: of the plug-in only its C interface and
# where it is installed. Its end-to-end test compares with the speech core
# and reads WAV files.
vask_layer(Extension/host      platform speech/provider_abi speech/bundle/install_layout.h
           TESTS speech/core tools/vask_say/wav.h)
# The speech-dispatcher output module: of the plug-in only its C interface
# and where it is installed, and the hosts' character rules, so that it cuts
# text as the plug-in speaks it. Its tests compare with the speech core.
vask_layer(Extension/speechd   platform speech/provider_abi speech/bundle/install_layout.h speech/text
           TESTS speech/core speech/ssml)
