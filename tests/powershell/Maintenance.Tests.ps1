# The Codex maintenance scripts as the program embeds them (settings filled
# in, from the build folder named by KESTRIVE_MAINTENANCE_SCRIPTS), under
# pwsh: the "cli" action with the Windows-only steps replaced, the frame, and
# the resumable download against a local server with byte ranges.

BeforeAll {
    $script:Scripts = $env:KESTRIVE_MAINTENANCE_SCRIPTS
    if ([string]::IsNullOrEmpty($script:Scripts)) { throw 'KESTRIVE_MAINTENANCE_SCRIPTS is not set' }
    $script:Entry = Join-Path $script:Scripts 'windows.ps1'
    . $script:Entry
    # Console lines are not what these tests judge.
    Mock Write-Host {}
}

Describe 'Node.js lookup' {
    BeforeEach {
        $script:Saved = @{ ProgramFiles = $env:ProgramFiles; ProgramW6432 = $env:ProgramW6432; LOCALAPPDATA = $env:LOCALAPPDATA }
        # A fresh folder per case: TestDrive lives as long as the Describe.
        $root = Join-Path $TestDrive ([guid]::NewGuid().ToString('N'))
        $env:ProgramFiles = Join-Path $root 'pf'
        $env:ProgramW6432 = $null
        $env:LOCALAPPDATA = Join-Path $root 'local'
        $script:OnPath = Join-Path (Join-Path $root 'onpath') 'node.exe'
        $script:ProgramNode = Join-Path (Join-Path $env:ProgramFiles 'nodejs') 'node.exe'
        $script:LocalNode = Join-Path (Join-Path (Join-Path $env:LOCALAPPDATA 'Programs') 'nodejs') 'node.exe'
        Mock Get-Command { [pscustomobject]@{ Path = $script:OnPath } } -ParameterFilter { $Name -eq 'node.exe' }
    }
    AfterEach {
        foreach ($name in $script:Saved.Keys) { [System.Environment]::SetEnvironmentVariable($name, $script:Saved[$name]) }
    }

    # Each Node.js: version answer, exit code, npm.cmd beside it.
    It 'takes the first candidate of version 20 or newer with npm.cmd: <Case>' -TestCases @(
        @{ Case = 'usable on the command path'; Nodes = @{ OnPath = @('v22.1.0', 0, $true); Local = @('v24.0.0', 0, $true) }; Want = 'OnPath' }
        @{ Case = 'version 18 skipped'; Nodes = @{ OnPath = @('v18.19.0', 0, $true); Local = @('v20.0.0', 0, $true) }; Want = 'Local' }
        @{ Case = 'no npm.cmd skipped'; Nodes = @{ OnPath = @('v22.1.0', 0, $false); Program = @('v21.0.0', 0, $true) }; Want = 'Program' }
        @{ Case = 'failing --version skipped'; Nodes = @{ OnPath = @('v22.1.0', 1, $true); Program = @('v22.1.0', 0, $true) }; Want = 'Program' }
        @{ Case = 'odd answer skipped'; Nodes = @{ OnPath = @('22.1.0', 0, $true) }; Want = $null }
        @{ Case = 'only version 18'; Nodes = @{ Program = @('v18.0.0', 0, $true) }; Want = $null }
        @{ Case = 'none at all'; Nodes = @{}; Want = $null }
    ) {
        $paths = @{ OnPath = $script:OnPath; Program = $script:ProgramNode; Local = $script:LocalNode }
        $global:FakeNodes = @{}
        foreach ($key in $Nodes.Keys) {
            $path = $paths[$key]
            $null = New-Item -ItemType File -Force -Path $path
            if ($Nodes[$key][2]) { $null = New-Item -ItemType File -Force -Path (Join-Path (Split-Path -Parent $path) 'npm.cmd') }
            $global:FakeNodes[$path] = $Nodes[$key]
        }
        Mock Get-QuorvelProgramOutput { @{ Text = $global:FakeNodes[$FilePath][0]; Code = $global:FakeNodes[$FilePath][1] } }
        $found = Find-UsableNode
        if ($null -eq $Want) { $found | Should -BeNullOrEmpty } else { $found | Should -Be $paths[$Want] }
    }
}

Describe 'Programs the scripts run' {
    BeforeAll {
        # A real child: it reports its arguments one per line and its variables.
        $script:Echo = Join-Path $TestDrive 'echo-args'
        Set-Content -LiteralPath $script:Echo -Value "#!/bin/sh`nprintf '[%s]\n' `"`$@`"`nprintf 'prefix=%s\n' `"`$npm_config_prefix`""
        & chmod +x $script:Echo
    }

    It 'reads the version from stdout when a warning comes first on stderr' {
        # Node.js prints deprecation warnings before it answers; under Windows
        # PowerShell 5.1 a merged stderr line even stops the script.
        $node = Join-Path $TestDrive 'warning-node'
        Set-Content -LiteralPath $node -Value @'
#!/bin/sh
echo "(node:4242) [DEP0040] DeprecationWarning: The punycode module is deprecated." >&2
sleep 0.3
echo v22.11.0
'@
        & chmod +x $node
        $answer = Get-QuorvelProgramOutput -FilePath $node -Arguments @('--version')
        $answer.Code | Should -Be 0
        $answer.Text | Should -BeExactly 'v22.11.0'
        $answer.Errors | Should -Match 'DeprecationWarning'

        # Such a Node.js is usable: no elevated installation follows.
        Mock Get-NodeCandidates { , @($node) }
        $null = New-Item -ItemType File -Force -Path (Join-Path $TestDrive 'npm.cmd')
        Find-UsableNode | Should -Be $node
    }

    It 'passes each argument whole by the Windows rules, variables through the environment' {
        $words = @('plain', 'two words', 'C:\dir with space\', 'say "hi"', 'a\\"b', '', '中文 & ^ ''x''')
        $answer = Get-QuorvelProgramOutput -FilePath $script:Echo -Arguments $words -Environment @{ npm_config_prefix = 'C:\p&q' }
        $answer.Code | Should -Be 0
        $answer.Text -split "`n" | Should -Be (@($words | ForEach-Object { "[$_]" }) + 'prefix=C:\p&q')
    }

    It 'runs <Name> through cmd.exe with its path only in the environment' -ForEach @(
        @{ Name = 'npm.cmd in a profile with "&"'; Path = 'C:\Users\A&B\AppData\Roaming\npm\npm.cmd' }
        @{ Name = 'codex.cmd in a profile with "^" and a quote'; Path = 'C:\Users\x^y''z\AppData\Roaming\npm\codex.cmd' }
        @{ Name = 'a batch file under spaces and Chinese'; Path = 'D:\用户 数据\npm\codex.BAT' }
    ) {
        $saved = $env:SystemRoot
        $env:SystemRoot = 'C:\Windows'
        try { $start = New-QuorvelStartInfo -FilePath $Path -Arguments @('--version') } finally { $env:SystemRoot = $saved }
        $start.FileName | Should -BeExactly 'C:\Windows\System32\cmd.exe'
        $start.Arguments | Should -BeExactly '/d /v:off /s /c ""%QUORVEL_CMD_PATH%" --version"'
        $start.EnvironmentVariables['QUORVEL_CMD_PATH'] | Should -BeExactly $Path
    }
}

Describe 'Node.js installer' {
    BeforeEach {
        $script:Good = [byte[]](1..200)
        $hash = [System.Security.Cryptography.SHA256]::Create().ComputeHash($script:Good)
        $script:GoodDigest = -join ($hash | ForEach-Object { $_.ToString('x2') })
        $script:NodeSources = @('http://mirror.test/mirrors/node/', 'http://official.test/dist')
        $script:NodeDigests = @{ x64 = $script:GoodDigest.ToUpperInvariant(); arm64 = '0' * 64 }
        $env:PROCESSOR_ARCHITECTURE = 'AMD64'
        $env:PROCESSOR_ARCHITEW6432 = $null
        $global:Downloads = New-Object System.Collections.Generic.List[string]
        # Bytes per source: the mirror and the official site may serve different files.
        $global:Served = @{}
        Mock Download-FileWithVisibleProgress {
            $global:Downloads.Add($Url)
            $host_ = ([uri]$Url).Host
            [System.IO.File]::WriteAllBytes($OutFile, [byte[]]$global:Served[$host_])
        }
        $global:Signatures = @{}
        Mock Get-NodeInstallerSignature { @{ Status = 'Valid'; Subject = 'CN="OpenJS Foundation", O="OpenJS Foundation"' } }
    }

    It 'downloads from the mirror and checks the digest without regard to case' {
        $global:Served['mirror.test'] = $script:Good
        $path = Get-NodeInstaller $TestDrive
        $path | Should -Be (Join-Path $TestDrive 'node-v24.19.0-x64.msi')
        $global:Downloads | Should -Be @('http://mirror.test/mirrors/node/v24.19.0/node-v24.19.0-x64.msi')
    }

    It 'deletes a file that fails its check and takes the official site: <Case>' -TestCases @(
        @{ Case = 'wrong digest'; Bad = 'digest' }
        @{ Case = 'unsigned'; Bad = 'signature' }
        @{ Case = 'other signer'; Bad = 'signer' }
    ) {
        $global:Served['mirror.test'] = $script:Good
        $global:Served['official.test'] = $script:Good
        if ($Bad -eq 'digest') { $global:Served['mirror.test'] = [byte[]](1..199) }
        $global:BadSignature = $Bad
        Mock Get-NodeInstallerSignature {
            if ($global:Downloads.Count -eq 1 -and $global:BadSignature -eq 'signature') { return @{ Status = 'NotSigned'; Subject = '' } }
            if ($global:Downloads.Count -eq 1 -and $global:BadSignature -eq 'signer') { return @{ Status = 'Valid'; Subject = 'CN=Someone Else' } }
            return @{ Status = 'Valid'; Subject = 'CN=Node.js Foundation' }
        }
        $path = Get-NodeInstaller $TestDrive
        $global:Downloads | Should -Be @('http://mirror.test/mirrors/node/v24.19.0/node-v24.19.0-x64.msi',
            'http://official.test/dist/v24.19.0/node-v24.19.0-x64.msi')
        [System.IO.File]::ReadAllBytes($path) | Should -Be $script:Good
        Should -Invoke Write-Host -ParameterFilter { $Object -eq '[!] Node.js 下载或校验失败，正在尝试备用地址。' } -Times 1 -Exactly
    }

    It 'fails after both sources, leaving no file; arm64 uses its own file and digest' {
        $env:PROCESSOR_ARCHITEW6432 = 'ARM64'
        $global:Served['mirror.test'] = $script:Good
        $global:Served['official.test'] = $script:Good
        { Get-NodeInstaller $TestDrive } | Should -Throw 'Node.js 下载或签名校验失败。'
        $global:Downloads[1] | Should -Be 'http://official.test/dist/v24.19.0/node-v24.19.0-arm64.msi'
        Test-Path (Join-Path $TestDrive 'node-v24.19.0-arm64.msi') | Should -BeFalse
    }

    It 'accepts msiexec exit code <Code>: <Accepted>' -TestCases @(
        @{ Code = 0; Accepted = $true }
        @{ Code = 3010; Accepted = $true }
        @{ Code = 1602; Accepted = $false }
        @{ Code = 1603; Accepted = $false }
    ) {
        $env:SystemRoot = 'C:\Windows'
        Mock Get-NodeInstaller { 'C:\Temp\data\node-v24.19.0-x64.msi' }
        Mock Invoke-QuorvelElevated { $Code }
        if ($Accepted) {
            { Install-Node $TestDrive } | Should -Not -Throw
        } else {
            { Install-Node $TestDrive } | Should -Throw ('Node.js 安装失败，Windows 退出码：' + $Code)
        }
        Should -Invoke Invoke-QuorvelElevated -Times 1 -Exactly -ParameterFilter { $Installer -eq 'C:\Temp\data\node-v24.19.0-x64.msi' }
    }

    It 'elevates the installer through the checked first stage: <Case>' -TestCases @(
        @{ Case = 'installed, restart pending'; Exit = 3010; Start = $null; Want = 3010 }
        @{ Case = 'No on the UAC prompt'; Exit = 0
            Start = { [System.Runtime.ExceptionServices.ExceptionDispatchInfo]::Capture((New-Object System.ComponentModel.Win32Exception(1223))).Throw() }
            Want = 'QUORVEL_UAC_CANCELLED: 已取消管理员授权，Node.js 安装已停止。重新运行可重试。' }
        @{ Case = 'Start-Process''s shape of a declined prompt'; Exit = 0
            Start = { throw (New-Object System.InvalidOperationException('This command cannot be run due to the error: The operation was canceled by the user.')) }
            Want = 'QUORVEL_UAC_LAUNCH_FAILED: 无法启动管理员安装进程，请检查 Windows 授权和安全软件提示。' }
        @{ Case = 'another account approved'; Exit = 201; Start = $null; Want = 'QUORVEL_UAC_USER_MISMATCH: 授权使用了另一个 Windows 帐号。请使用当前用户的管理员权限。' }
        @{ Case = 'not elevated'; Exit = 202; Start = $null; Want = 'Node.js 安装失败：Windows 未授予管理员权限。' }
        @{ Case = 'helpers changed'; Exit = 203; Start = $null; Want = 'Node.js 安装失败：管理员安装组件与本程序不符。' }
        @{ Case = 'the copy failed its check'; Exit = 204; Start = $null; Want = 'Node.js 下载或签名校验失败。' }
    ) {
        $env:SystemRoot = 'C:\Windows'
        $global:Elevation = @{ Exit = $Exit; Start = $Start }
        Mock Get-QuorvelCurrentSid { 'S-1-5-21-1000' }
        Mock Start-QuorvelRunAs {
            $global:Elevation.Info = $StartInfo
            if ($null -ne $global:Elevation.Start) { & $global:Elevation.Start }
            $process = [pscustomobject]@{ ExitCode = $global:Elevation.Exit; Handle = 1 }
            $process | Add-Member -MemberType ScriptMethod -Name WaitForExit -Value { $true }
            $process
        }
        $installer = 'C:\Users\A&B\AppData\Local\Temp\data\node-v24.19.0-x64.msi'
        if ($Want -is [int]) {
            Invoke-QuorvelElevated -Installer $installer | Should -Be $Want
        } else {
            { Invoke-QuorvelElevated -Installer $installer } | Should -Throw -ExpectedMessage $Want
        }
        $info = $global:Elevation.Info
        $info.FileName | Should -Be 'C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe'
        $info.Verb | Should -Be 'runas'
        $stage = [System.Text.Encoding]::Unicode.GetString([System.Convert]::FromBase64String($info.Arguments.Split(' ')[-1]))
        $stage | Should -Match ([regex]::Escape("exit ([int]@(Invoke-QuorvelMsiWorker -InstallerPath '$installer')[-1])"))
    }
}

Describe 'Node.js installer, elevated side' {
    BeforeAll {
        . (Join-Path $script:Scripts 'elevated-worker.ps1')
        $script:Good = [byte[]](1..200)
        $hash = [System.Security.Cryptography.SHA256]::Create().ComputeHash($script:Good)
        $script:NodeDigests = @{ x64 = -join ($hash | ForEach-Object { $_.ToString('x2') }); arm64 = '00' }
        $global:ProgramData = Join-Path $TestDrive 'programdata'
        $null = New-Item -ItemType Directory -Path $global:ProgramData
        Mock Get-QuorvelProtectedRoot { $global:ProgramData }
        Mock New-QuorvelDirectory { $global:Made = $Sddl; $null = New-Item -ItemType Directory -Path $Path }
        Mock Test-QuorvelDirectoryProtected { $true }
        Mock Get-NodeInstallerSignature { @{ Status = 'Valid'; Subject = 'CN=OpenJS Foundation' } }
        Mock Invoke-QuorvelMsiexec { $global:Ran = $Installer; [System.IO.File]::ReadAllBytes($Installer).Length }
    }
    BeforeEach {
        $env:PROCESSOR_ARCHITECTURE = 'AMD64'
        $env:PROCESSOR_ARCHITEW6432 = $null
        $global:Ran = $null
    }
    AfterEach { @(Get-ChildItem -LiteralPath $global:ProgramData) | Should -BeNullOrEmpty }
    AfterAll { Remove-Variable -Name ProgramData, Ran, Made -Scope Global -ErrorAction SilentlyContinue }

    It 'runs msiexec on its own checked copy: <Case>' -TestCases @(
        @{ Case = 'as built'; Bytes = [byte[]](1..200); Signed = $true; Want = 200 }
        @{ Case = 'another file'; Bytes = [byte[]](1..199); Signed = $true; Want = 204 }
        @{ Case = 'unsigned'; Bytes = [byte[]](1..200); Signed = $false; Want = 204 }
    ) {
        if (-not $Signed) { Mock Get-NodeInstallerSignature { @{ Status = 'NotSigned'; Subject = '' } } }
        $msi = Join-Path $TestDrive 'node-v24.19.0-x64.msi'
        [System.IO.File]::WriteAllBytes($msi, $Bytes)
        Invoke-QuorvelMsiWorker -InstallerPath $msi | Should -Be $Want
        if ($Want -eq 204) {
            $global:Ran | Should -BeNullOrEmpty
        } else {
            (Split-Path -Parent (Split-Path -Parent $global:Ran)) | Should -Be $global:ProgramData
            $global:Made | Should -BeExactly 'O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)'
        }
    }

    It 'refuses <Path> before copying anything' -TestCases @(
        @{ Path = 'node.msi' }
        @{ Path = '' }
    ) {
        Invoke-QuorvelMsiWorker -InstallerPath $Path 6> $null | Should -Be 204
        Should -Invoke New-QuorvelDirectory -Times 0 -Exactly
    }
}

Describe 'Action cli' {
    BeforeEach {
        $script:SavedAppData = $env:APPDATA
        $script:SavedPath = $env:Path
        $env:APPDATA = Join-Path $TestDrive 'roaming'
        $script:Prefix = Join-Path $env:APPDATA 'npm'
        $script:NpmRegistries = @('http://npm-mirror.test/', 'http://npm-public.test/')
        $script:NodeFolder = Join-Path $TestDrive 'nodejs'
        Mock Find-UsableNode { Join-Path $script:NodeFolder 'node.exe' }
        Mock Install-Node { throw 'must not install' }
        Mock Send-EnvironmentUpdate {}
        Mock Get-UserPathRaw { @{ Value = '%USERPROFILE%\bin'; Kind = 'ExpandString' } }
        Mock Set-UserPathRaw {}
        # npm "installs" codex.cmd; its --version answers per registry.
        $global:Registry = ''
        $global:VersionCode = @{}
        Mock Invoke-QuorvelProgram {
            $global:Registry = $Arguments[3]
            $null = New-Item -ItemType File -Force -Path (Join-Path $script:Prefix 'codex.cmd')
            return $global:NpmCode[$global:Registry]
        }
        Mock Get-QuorvelProgramOutput { @{ Code = $global:VersionCode[$global:Registry]; Text = 'codex-cli 0.50.0' } }
    }
    AfterEach {
        $env:APPDATA = $script:SavedAppData
        $env:Path = $script:SavedPath
    }

    It 'installs from the first registry that yields a working codex.cmd: <Case>' -TestCases @(
        @{ Case = 'mirror works'; Npm = @(0, 0); Version = @(0, 0); Want = @('http://npm-mirror.test/') }
        @{ Case = 'mirror npm fails'; Npm = @(1, 0); Version = @(0, 0); Want = @('http://npm-mirror.test/', 'http://npm-public.test/') }
        @{ Case = 'mirror codex --version fails'; Npm = @(0, 0); Version = @(1, 0); Want = @('http://npm-mirror.test/', 'http://npm-public.test/') }
    ) {
        $global:NpmCode = @{ 'http://npm-mirror.test/' = $Npm[0]; 'http://npm-public.test/' = $Npm[1] }
        $global:VersionCode = @{ 'http://npm-mirror.test/' = $Version[0]; 'http://npm-public.test/' = $Version[1] }
        Invoke-CliAction $TestDrive
        Should -Invoke Invoke-QuorvelProgram -Times $Want.Count -Exactly

        foreach ($registry in $Want) {
            $global:WantNpm = Join-Path $script:NodeFolder 'npm.cmd'
            $global:WantArguments = 'install --global --registry ' + $registry + ' --include=optional @openai/codex@latest'
            # The prefix reaches npm through its environment, never through npm.cmd's command line.
            Should -Invoke Invoke-QuorvelProgram -Times 1 -Exactly -ParameterFilter {
                $FilePath -eq $global:WantNpm -and ($Arguments -join ' ') -eq $global:WantArguments -and
                $Environment.Count -eq 1 -and $Environment['npm_config_prefix'] -eq $script:Prefix
            }
        }
        $env:Path.StartsWith($script:NodeFolder + ';' + $script:Prefix + ';') | Should -BeTrue
        Should -Invoke Send-EnvironmentUpdate -Times 1 -Exactly
        $global:WantPath = '%USERPROFILE%\bin;' + $script:Prefix
        Should -Invoke Set-UserPathRaw -Times 1 -Exactly -ParameterFilter { $Value -eq $global:WantPath -and $Kind -eq 'ExpandString' }
    }

    It 'fails when no registry gives a working CLI, touching no Path' {
        $global:NpmCode = @{ 'http://npm-mirror.test/' = 0; 'http://npm-public.test/' = 1 }
        $global:VersionCode = @{ 'http://npm-mirror.test/' = 1; 'http://npm-public.test/' = 0 }
        { Invoke-CliAction $TestDrive } | Should -Throw 'Codex CLI 下载或安装失败。'
        Should -Invoke Set-UserPathRaw -Times 0 -Exactly
    }

    It 'installs Node.js when none is usable and fails when it is still missing' {
        $global:NpmCode = @{ 'http://npm-mirror.test/' = 0 }
        $global:VersionCode = @{ 'http://npm-mirror.test/' = 0 }
        $global:Lookups = 0
        Mock Find-UsableNode { $global:Lookups++; if ($global:Lookups -ge 2) { Join-Path $script:NodeFolder 'node.exe' } }
        Mock Install-Node {}
        Invoke-CliAction $TestDrive
        Should -Invoke Install-Node -Times 1 -Exactly
        Mock Find-UsableNode { $null }
        { Invoke-CliAction $TestDrive } | Should -Throw 'Node.js 已执行安装，但未检测到可用 npm；请检查安装结果，必要时重启电脑。'
    }
}

Describe 'User Path' {
    BeforeEach {
        $script:Folder = 'C:\Users\me\AppData\Roaming\npm'
        Mock Set-UserPathRaw {}
    }

    It 'appends with one separator and keeps the registry kind: <Case>' -TestCases @(
        @{ Case = 'expandable references kept'; Value = '%USERPROFILE%\.local\bin;C:\Tools'; Kind = 'ExpandString'
            Want = '%USERPROFILE%\.local\bin;C:\Tools;C:\Users\me\AppData\Roaming\npm' }
        @{ Case = 'plain string stays plain'; Value = 'C:\Tools;'; Kind = 'String'; Want = 'C:\Tools;C:\Users\me\AppData\Roaming\npm' }
        @{ Case = 'no Path yet'; Value = $null; Kind = 'ExpandString'; Want = 'C:\Users\me\AppData\Roaming\npm' }
    ) {
        $global:PathValue = @{ Value = $Value; Kind = $Kind }
        Mock Get-UserPathRaw { $global:PathValue }
        Add-UserPathEntry $script:Folder | Should -BeTrue
        $global:WantPath = $Want
        Should -Invoke Set-UserPathRaw -Times 1 -Exactly -ParameterFilter { $Value -eq $global:WantPath -and $Kind -eq $global:PathValue.Kind }
    }

    It 'leaves a Path alone that names the folder already: <Case>' -TestCases @(
        @{ Case = 'trailing backslash'; Value = 'C:\Tools;C:\Users\me\AppData\Roaming\npm\' }
        @{ Case = 'other letter case'; Value = 'c:\users\ME\appdata\roaming\NPM;C:\Tools' }
    ) {
        $global:PathValue = @{ Value = $Value; Kind = 'ExpandString' }
        Mock Get-UserPathRaw { $global:PathValue }
        Add-UserPathEntry $script:Folder | Should -BeFalse
        Should -Invoke Set-UserPathRaw -Times 0 -Exactly
    }

    It 'recognises the folder written through a variable' {
        $env:QUORVEL_TEST_ROAMING = 'C:\Users\me\AppData\Roaming'
        Mock Get-UserPathRaw { @{ Value = '%QUORVEL_TEST_ROAMING%\npm'; Kind = 'ExpandString' } }
        try {
            Add-UserPathEntry $script:Folder | Should -BeFalse
        } finally {
            $env:QUORVEL_TEST_ROAMING = $null
        }
    }
}

Describe 'Frame' {
    BeforeEach {
        $script:SavedTemp = $env:TEMP
        $env:TEMP = Join-Path $TestDrive 'temp'
        $null = New-Item -ItemType Directory -Force -Path $env:TEMP
        Mock Read-Host { '' }
        $global:SeenData = $null
    }
    AfterEach { $env:TEMP = $script:SavedTemp }

    It 'exits with <Code> when the action <Case>, removing its data folder and waiting for Enter' -TestCases @(
        @{ Case = 'succeeds'; Fails = $false; Code = 0 }
        @{ Case = 'fails'; Fails = $true; Code = 1 }
        @{ Case = 'fails with a Windows error'; Fails = $true; WindowsError = -2147009293; Code = -2147009293 }
    ) {
        $global:ActionFails = $Fails
        $global:ActionError = $WindowsError
        Mock Invoke-CliAction {
            $global:SeenData = $DataFolder
            $null = New-Item -ItemType File -Path (Join-Path $DataFolder 'partial.msi')
            $failure = [System.Exception]::new('boom')
            if ($null -ne $global:ActionError) { $failure.Data['QuorvelExitCode'] = $global:ActionError }
            if ($global:ActionFails) { throw $failure }
        }
        $global:LASTEXITCODE = -1
        & $script:Entry -Action cli
        $LASTEXITCODE | Should -Be $Code
        $global:SeenData | Should -BeLike (Join-Path $env:TEMP 'Quorvel-CodexUpdate-Data-*')
        Test-Path -LiteralPath $global:SeenData | Should -BeFalse
        Should -Invoke Read-Host -Times 1 -Exactly -ParameterFilter { $Prompt -eq '操作已结束，按回车关闭窗口' }
        if ($Fails) { Should -Invoke Write-Host -ParameterFilter { $Object -eq '[错误] boom' } -Times 1 -Exactly }
    }

    It 'redirect: fails when the runtime switch fails, ends well when the app is missing' -TestCases @(
        @{ RestoreExit = 1; Code = 1; Line = '[错误] CLI 重定向失败。' }
        @{ RestoreExit = 0; Code = 0; Line = '[完成] 已保存重定向。请先安装 Codex App，之后重新打开应用。' }
    ) {
        # The set with a stand-in runtime switch beside the entry script.
        $set = Join-Path $TestDrive 'set'
        Copy-Item -LiteralPath $script:Scripts -Destination $set -Recurse -Force
        Set-Content -LiteralPath (Join-Path $set 'Restore-CodexAppCLI.ps1') -Value ('exit ' + $RestoreExit)
        Mock Find-QuorvelApp { $null }
        Mock Get-UserVariable { 'C:\codex\codex.exe' }
        $global:LASTEXITCODE = -1
        & (Join-Path $set 'windows.ps1') -Action redirect
        $LASTEXITCODE | Should -Be $Code
        $global:WantLine = $Line
        Should -Invoke Write-Host -ParameterFilter { $Object -eq $global:WantLine } -Times 1 -Exactly
    }
}

Describe 'Constrained Language mode' {
    # Application control runs the script constrained: it says so in words,
    # waits for Enter, and runs nothing else.
    It 'action <Action>: the policy in words, then the pause' -TestCases @(
        @{ Action = 'app'; Hint = '，或从以下地址手动安装 Codex App：{0}/detail/9plm9xgg6vks?hl=zh-cn&gl=us' }
        @{ Action = 'cli'; Hint = '。' }
    ) {
        $temp = Join-Path $TestDrive ([guid]::NewGuid().ToString('N'))
        $null = New-Item -ItemType Directory -Path $temp
        $start = [System.Diagnostics.ProcessStartInfo]::new((Join-Path $PSHOME 'pwsh'))
        $command = "`$ExecutionContext.SessionState.LanguageMode = 'ConstrainedLanguage'; & '$($script:Entry)' -Action $Action; exit `$LASTEXITCODE"
        foreach ($argument in @('-NoLogo', '-NoProfile', '-Command', $command)) { $start.ArgumentList.Add($argument) }
        $start.UseShellExecute = $false
        $start.RedirectStandardInput = $true
        $start.RedirectStandardOutput = $true
        $start.RedirectStandardError = $true
        $start.Environment['TEMP'] = $temp
        $process = [System.Diagnostics.Process]::Start($start)
        $process.StandardInput.WriteLine('')
        $process.StandardInput.Close()
        $errors = $process.StandardError.ReadToEndAsync()
        $output = $process.StandardOutput.ReadToEnd()
        $process.WaitForExit()
        $text = '[错误] 此电脑的安全策略（受限语言模式）不允许运行这一步。请联系电脑管理员' + ($Hint -f $QuorvelStoreListing.TrimEnd('/'))
        @($output -split '\r?\n')[0] | Should -BeExactly $text -Because $errors.Result
        $output | Should -Match '操作已结束，按回车关闭窗口'
        $output | Should -Not -Match 'Quorvel Codex 更新'
        $errors.Result | Should -BeNullOrEmpty
        $process.ExitCode | Should -Be 1
        @(Get-ChildItem -LiteralPath $temp) | Should -BeNullOrEmpty
    }
}

Describe 'Action app' {
    BeforeEach {
        $script:SavedRoot = $env:SystemRoot
        $env:SystemRoot = Join-Path $TestDrive ([guid]::NewGuid().ToString('N'))
        $null = New-Item -ItemType File -Force -Path (Join-Path $env:SystemRoot 'System32/WindowsPowerShell/v1.0/powershell.exe')
        $script:Data = Join-Path $env:SystemRoot 'data'
        $null = New-Item -ItemType Directory -Path $script:Data
        $link = 'https://delivery.test/filestreamingservice/files/'
        Mock Assert-StorePackageSupport {}
        # Two dependencies of one name, and one whose name is a device.
        Mock Get-CodexPackageSet {
            [pscustomobject]@{ Name = 'OpenAI.Codex_1.0.0.0_x64__2p2nqsd0c76g0.msix'; Url = $link + '01'
                Dependencies = @([pscustomobject]@{ Name = 'Microsoft.VCLibs.x64.appx'; Url = $link + '02' },
                    [pscustomobject]@{ Name = 'microsoft.vclibs.x64.APPX'; Url = $link + '03' },
                    [pscustomobject]@{ Name = 'CON.appx'; Url = $link + '04' }) }
        }
        Mock Get-MicrosoftDownloadURL { $Url }
        Mock Download-FileWithVisibleProgress { Add-Content -LiteralPath $OutFile -Value $Url }
        Mock Assert-MicrosoftAppPackage {}
        Mock Find-QuorvelApp { $null }
        Mock Invoke-QuorvelProgram { $global:HelperArguments = $Arguments; $global:HelperCode }
        Mock Get-InstalledCodexPackage { [pscustomobject]@{ Name = 'OpenAI.Codex'; Version = '1.0.0.0' } }
    }
    AfterEach { $env:SystemRoot = $script:SavedRoot }

    It 'downloads every package into a file of its own and hands them to the elevated helper' {
        $global:HelperCode = 0
        Invoke-AppAction $script:Data
        $files = @('OpenAI.Codex_1.0.0.0_x64__2p2nqsd0c76g0.msix', 'Microsoft.VCLibs.x64.appx', '2-microsoft.vclibs.x64.APPX',
            'dependency.appx') | ForEach-Object { Join-Path $script:Data $_ }
        foreach ($file in $files) { @(Get-Content -LiteralPath $file).Count | Should -Be 1 }
        Should -Invoke Assert-MicrosoftAppPackage -Times 1 -Exactly -ParameterFilter { $Codex }
        Should -Invoke Assert-MicrosoftAppPackage -Times 3 -Exactly -ParameterFilter { -not $Codex }
        $global:HelperArguments[5] | Should -Be (Join-Path $script:Scripts 'install-appx-elevated.ps1')
        $global:HelperArguments[6..7] | Should -Be @('-PackagePath', $files[0])
        $global:HelperArguments[8..11] | Should -Be (@('-DependencyPath') + $files[1..3])
    }

    It 'stops with the helper exit code and installs nothing when a package check fails' {
        $global:HelperCode = 1223
        { Invoke-AppAction $script:Data } | Should -Throw 'QUORVEL_UAC_INSTALL_FAILED: 提权安装组件退出码：1223'
        # A Windows error in words, and on as the exit code.
        $global:HelperCode = -2147009293
        $failure = { Invoke-AppAction $script:Data } | Should -Throw -PassThru
        $failure.Exception.Message | Should -BeExactly 'QUORVEL_UAC_INSTALL_FAILED: Windows 错误：0x80073CF3（缺少依赖包，或依赖包的版本不符）'
        $failure.Exception.Data['QuorvelExitCode'] | Should -Be -2147009293
        Mock Assert-MicrosoftAppPackage { throw '官方应用包签名校验失败，已停止安装：x' }
        { Invoke-AppAction $script:Data } | Should -Throw '官方应用包签名校验失败，已停止安装：x'
        Should -Invoke Invoke-QuorvelProgram -Times 2 -Exactly
    }
}

Describe 'Safe file names' {
    It '<Name> gives <Want>' -TestCases @(
        @{ Name = 'OpenAI.Codex_1.2.3.0_x64__2p2nqsd0c76g0.msix'; Want = 'OpenAI.Codex_1.2.3.0_x64__2p2nqsd0c76g0.msix' }
        @{ Name = 'https://host.test/files/a:b?c*.appx'; Want = 'a_b_c_.appx' }
        @{ Name = '..\..\evil.msix'; Want = 'evil.msix' }
        @{ Name = ''; Want = 'Codex.msix' }
        @{ Name = '..'; Want = 'Codex.msix' }
        @{ Name = '.'; Want = 'Codex.msix' }
        @{ Name = 'NUL.msix'; Want = 'Codex.msix' }
        @{ Name = 'com1'; Want = 'Codex.msix' }
        @{ Name = 'package.msix. '; Want = 'Codex.msix' }
        @{ Name = "tab`there.msix"; Want = 'tab_here.msix' }
    ) {
        Get-SafeFileName -Name $Name -Fallback 'Codex.msix' | Should -BeExactly $Want
    }

    It 'gives a second package of the same name (any case) its own file' {
        $taken = New-Object System.Collections.Generic.List[string]
        Get-UniqueFileName -Name 'dependency.appx' -Taken $taken | Should -Be 'dependency.appx'
        Get-UniqueFileName -Name 'Dependency.APPX' -Taken $taken | Should -Be '2-Dependency.APPX'
        Get-UniqueFileName -Name 'dependency.appx' -Taken $taken | Should -Be '3-dependency.appx'
    }

    It 'formats <Bytes> bytes as <Want>' -TestCases @(
        @{ Bytes = 0; Want = '0 B' }
        @{ Bytes = 1023; Want = '1023 B' }
        @{ Bytes = 1536; Want = '1.5 KB' }
        @{ Bytes = 10485760; Want = '10.0 MB' }
        @{ Bytes = 3221225472; Want = '3.00 GB' }
    ) {
        Format-QuorvelSize $Bytes | Should -Be $Want
    }
}

Describe 'Resumable download' {
    BeforeAll {
        $script:PortFile = Join-Path $TestDrive 'port'
        $script:Log = Join-Path $TestDrive 'requests.log'
        $server = Join-Path (Join-Path (Split-Path -Parent $PSScriptRoot) 'maintenance') 'range_server.py'
        $script:Server = Start-Process -FilePath 'python3' -ArgumentList @($server, $script:PortFile, $script:Log) -PassThru
        for ($i = 0; $i -lt 600 -and -not (Test-Path -LiteralPath $script:PortFile); $i++) { Start-Sleep -Milliseconds 100 }
        $script:Base = 'http://127.0.0.1:' + (Get-Content -LiteralPath $script:PortFile -Raw).Trim()
        $script:Payload = [System.IO.File]::ReadAllBytes($script:PortFile + '.payload')
        $script:PayloadHash = (Get-FileHash -LiteralPath ($script:PortFile + '.payload') -Algorithm SHA256).Hash
        $script:DownloadRetrySeconds = 0
        function Get-Requests { @(Get-Content -LiteralPath $script:Log | Where-Object { $_ -ne '' }) }
        function Get-Held { (Get-FileHash -LiteralPath $script:Out -Algorithm SHA256).Hash }
    }
    AfterAll {
        if ($null -ne $script:Server) { Stop-Process -Id $script:Server.Id -Force -ErrorAction SilentlyContinue }
    }
    BeforeEach {
        Set-Content -LiteralPath $script:Log -Value $null
        $script:Out = Join-Path $TestDrive ('file-' + [guid]::NewGuid().ToString('N'))
    }

    It 'resumes with a range after the connection broke off' {
        Download-FileWithVisibleProgress -Url ($script:Base + '/cut') -OutFile $script:Out -Label 'Codex App'
        Get-Held | Should -Be $script:PayloadHash
        $requests = Get-Requests
        $requests.Count | Should -Be 2
        $requests[0] | Should -Be '/cut -'
        $requests[1] | Should -Match '^/cut bytes=[1-9][0-9]*-$'
        Should -Invoke Write-Host -ParameterFilter { $Object -like '    Resuming Codex App at * (attempt 2/8)' } -Times 1 -Exactly
        Should -Invoke Write-Host -ParameterFilter { $Object -eq '[OK] Downloaded Codex App: 3.0 MB' } -Times 1 -Exactly
        Should -Invoke Write-Host -ParameterFilter { $Object -eq '[download] 100%  3.0 MB / 3.0 MB' } -Times 1 -Exactly
    }

    It 'continues a file it already holds part of' {
        $part = New-Object byte[] 100000
        [System.Array]::Copy($script:Payload, $part, 100000)
        [System.IO.File]::WriteAllBytes($script:Out, $part)
        Download-FileWithVisibleProgress -Url ($script:Base + '/file') -OutFile $script:Out -Label 'x'
        Get-Held | Should -Be $script:PayloadHash
        Get-Requests | Should -Be @('/file bytes=100000-')
    }

    It 'restarts the file when the server answers a range with <Path>' -TestCases @(
        @{ Path = '/norange'; Requests = @('/norange bytes=5-', '/norange -') }
        @{ Path = '/416'; Requests = @('/416 bytes=5-', '/416 -') }
    ) {
        [System.IO.File]::WriteAllBytes($script:Out, [byte[]](9, 9, 9, 9, 9))
        Download-FileWithVisibleProgress -Url ($script:Base + $Path) -OutFile $script:Out -Label 'x'
        Get-Held | Should -Be $script:PayloadHash
        Get-Requests | Should -Be $Requests
        Should -Invoke Write-Host -ParameterFilter { $Object -eq '[!] Download server did not accept resume; restarting this file.' } -Times 1 -Exactly
    }

    It 'stops at once on HTTP <Code>' -TestCases @(@{ Code = 403 }, @{ Code = 404 }, @{ Code = 410 }) {
        $url = $script:Base + '/status/' + $Code
        { Download-FileWithVisibleProgress -Url $url -OutFile $script:Out -Label 'x' } |
            Should -Throw ('Download URL is no longer valid (HTTP {0}). {1}' -f $Code, $url)
        (Get-Requests).Count | Should -Be 1
    }

    It 'tries eight times on other errors, then passes the error on' {
        { Download-FileWithVisibleProgress -Url ($script:Base + '/status/503') -OutFile $script:Out -Label 'x' } |
            Should -Throw 'HTTP 503'
        (Get-Requests).Count | Should -Be 8
        Should -Invoke Write-Host -ParameterFilter { $Object -eq '    Saved 0 B; retrying in 0 seconds.' } -Times 7 -Exactly
    }
}
