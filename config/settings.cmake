# The settings dialog (template 145).
target_sources(kestrova_core PRIVATE configurationdlg.cpp configurationdlg.h)
