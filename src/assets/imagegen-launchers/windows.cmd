@echo off
setlocal EnableExtensions DisableDelayedExpansion
set "QUORVEL_IMAGEGEN_TICKET="
set "BOOTSTRAP_VERSION=20260928-imagegen-skill1"
set "BOOTSTRAP_URL=@VIP_ORIGIN@/imagegen-launchers/20260928-imagegen-skill1/windows-imagegen-launcher.ps1"
set "BOOTSTRAP_SHA256=@BOOTSTRAP_SHA256@"
set "BOOTSTRAP_PS1=%TEMP%\Quorvel-ImageGen-20260928-imagegen-skill1-%RANDOM%-%RANDOM%.ps1"
echo Quorvel ChatGPT image generation setup
echo Version: 20260928-imagegen-skill1
"%SystemRoot%\System32\WindowsPowerShell\v1.0\powershell.exe" -NoLogo -NoProfile -ExecutionPolicy Bypass -Command "$ErrorActionPreference='Stop'; [Net.ServicePointManager]::SecurityProtocol=[Net.ServicePointManager]::SecurityProtocol -bor [Net.SecurityProtocolType]::Tls12; $t=$env:BOOTSTRAP_PS1; $p=$t+'.part'; $c=[IO.Path]::Combine($env:SystemRoot,'System32','curl.exe'); $ms=@(); if(Test-Path -LiteralPath $c -PathType Leaf){$ms+='curl'}; $ms+='PowerShell'; foreach($m in $ms){ for($i=1; $i -le 3; $i++){ Remove-Item -LiteralPath $p -Force -ErrorAction SilentlyContinue; Write-Host ('[download] Launcher: {0}, attempt {1}/3...' -f $m,$i); $u=$env:BOOTSTRAP_URL+'?v='+$env:BOOTSTRAP_VERSION+'&cb='+[guid]::NewGuid().ToString('N'); $ok=$false; try{ if($m -eq 'curl'){ & $c --fail --location --silent --http1.1 --connect-timeout 15 --max-time 60 --speed-limit 64 --speed-time 20 --output $p $u; $ok=($LASTEXITCODE -eq 0) } else { Invoke-WebRequest -Uri $u -OutFile $p -TimeoutSec 60 -UseBasicParsing -Headers @{'Cache-Control'='no-cache'}; $ok=$true }; if($ok){ $f=Get-Item -LiteralPath $p -ErrorAction SilentlyContinue; $ok=($null -ne $f) -and ($f.Length -gt 0) -and ((Get-FileHash -LiteralPath $p -Algorithm SHA256).Hash -eq $env:BOOTSTRAP_SHA256) } } catch { $ok=$false }; if($ok){ Move-Item -LiteralPath $p -Destination $t -Force; Write-Host '[verify] Launcher SHA256 OK.'; exit 0 }; Remove-Item -LiteralPath $p -Force -ErrorAction SilentlyContinue; Write-Host '[download] Connection interrupted or file verification failed. Retrying...'; if($i -lt 3){ Start-Sleep -Seconds 2 } } }; Remove-Item -LiteralPath $p,$t -Force -ErrorAction SilentlyContinue; Write-Host '[error] Launcher download failed. Check your network and run this launcher again. Installation has not started.'; exit 1"
if errorlevel 1 goto fail
"%SystemRoot%\System32\WindowsPowerShell\v1.0\powershell.exe" -NoLogo -NoProfile -ExecutionPolicy Bypass -File "%BOOTSTRAP_PS1%"
set "RC=%ERRORLEVEL%"
goto finish
:fail
echo [error] Launcher download or verification failed.
set "RC=1"
:finish
set QUORVEL_IMAGEGEN_TICKET=
del /f /q "%BOOTSTRAP_PS1%" "%BOOTSTRAP_PS1%.part" >nul 2>&1
echo Finished. Exit code: %RC%.
set /p "QUORVEL_WAIT=Press Enter to close this window..." <con
exit %RC%
