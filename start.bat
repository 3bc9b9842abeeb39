@echo off
rem Starts Tarvelo from the folder this file is in, then closes at once.
rem
rem The program keeps its own log (tarvelo.log in this folder) and restarts
rem itself after an update, so nothing here waits for it: an update may
rem replace this file, and the console reads a batch file as it goes.
rem Arguments are passed on (for example --no-browser or --no-tray).
setlocal
if not exist "%~dp0tarvelo.exe" goto missing
if not exist "%~dp0tray\tarvelo.html" goto missing
rem A restart starts tarvelo.exe itself, never through a batch file.
set "TARVELO_LAUNCHER="
rem The folder as "%~dp0.": a backslash just before the closing quote would
rem take the quote into the name.
start "" /d "%~dp0." "%~dp0tarvelo.exe" %*
exit /b 0

:missing
chcp 65001 >nul
echo 在 %~dp0 里找不到 tarvelo.exe 或 tray\tarvelo.html。
echo 请把压缩包里的整个文件夹解压出来（不要在压缩包里直接打开），再双击其中的 start.bat。
pause
exit /b 1
